// The answer of one round trip, its body read through the leased
// connection.
//
// Threads: a ResponseImpl belongs to the coroutine that made the round
// trip (see lease.h).
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_RESPONSE_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_RESPONSE_H_

#include <memory>

#include "internal/hubtransport/gzip.h"
#include "internal/hubtransport/lease.h"
#include "internal/hubtransport/request.h"
#include "internal/hubtransport/transport.h"

namespace hubtransport::detail {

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

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_RESPONSE_H_
