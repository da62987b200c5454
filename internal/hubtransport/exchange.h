// The caller's side of one exchange: the lease on a connection, and the
// answer whose body is read through it.
//
// Threads: a Lease and a ResponseImpl belong to the coroutine that made the
// exchange, which owns the leased connection and drives its socket itself.
// Only the end of the exchange's context reaches the connection from
// another thread, through Conn::Abort.
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_EXCHANGE_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_EXCHANGE_H_

#include <memory>

#include "internal/context/context.h"
#include "internal/hubtransport/conn.h"
#include "internal/hubtransport/gzip.h"
#include "internal/hubtransport/request.h"
#include "internal/hubtransport/transport.h"

namespace hubtransport::detail {

// A connection held by one exchange. While held, the end of the exchange's
// context aborts it. Dropping a lease that still holds its connection
// closes the connection; Done and Detach give it up without closing. The
// budget's slot that the exchange holds goes with the connection, except
// after Detach: a connection taken over is still in use, and its slot goes
// with the lease.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Conn> c, uint64_t generation, bool reused,
        ctx::Context ctx);
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Drop(); }

  const std::shared_ptr<Conn>& conn() const { return conn_; }
  bool reused() const { return reused_; }
  const ctx::Context& context() const { return ctx_; }

  // Holds `slot` until the connection is given up (see above).
  void Hold(ConnectionBudget::Slot slot) { slot_ = std::move(slot); }
  // The exchange ended (connection pooled or closed by Conn itself).
  void Done();
  // The answer has been consumed whole (Head::body): ends the exchange
  // (Conn::Complete).
  void Complete(bool reusable);
  // Takes the connection out of the lease for good (protocol switch).
  std::shared_ptr<Conn> Detach();
  // Closes the connection unless the exchange has moved on.
  void Drop();

 private:
  std::shared_ptr<Conn> conn_;
  uint64_t generation_ = 0;
  bool reused_ = false;
  ctx::Context ctx_;
  ctx::Subscription sub_;
  ConnectionBudget::Slot slot_;
};

class ResponseImpl final : public Response {
 public:
  ResponseImpl(Lease lease, Head head, const RequestHead& req);

  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override;
  const http::fields& Trailers() const override { return trailers_; }
  Result<std::pair<asio::ip::tcp::socket, std::string>> TakeOver() override;

 private:
  asio::awaitable<Result<size_t>> ReadRaw(asio::mutable_buffer buf);
  asio::awaitable<Result<size_t>> ReadGzip(asio::mutable_buffer buf);
  Result<size_t> Broken(Error e);

  Lease lease_;
  bool reusable_;
  bool raw_done_;
  std::optional<Error> failed_;  // a failure ends the body for good
  http::fields trailers_;
  std::unique_ptr<GzipDecoder> gzip_;
  // The body when it came whole with the header (Head::body).
  std::optional<std::string> prefetched_;
  size_t prefetched_pos_ = 0;
  std::unique_ptr<char[]> in_;  // compressed input not yet decoded
  size_t in_pos_ = 0;
  size_t in_len_ = 0;
};

}  // namespace hubtransport::detail

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_EXCHANGE_H_
