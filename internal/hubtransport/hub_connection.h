// One TCP connection to the hub (the pool of idle ones is in pool.h).
//
// Threads: a connection has one owner at a time. While a round trip holds it
// (a Lease), the owner is the round trip's coroutine, which drives the socket
// itself: completions run on that coroutine's executor, with no hand-off to
// another one. While it is idle, the owner is the Pool, whose pending read
// (the idle watch) notices a hub that closes it.
//
// The owner alone touches the socket object, the read buffer and the
// parser. Other threads reach a held connection only through Abort and the
// deadline's handler, which take mu_, record the failure and shut the
// socket down (shutdown(2) on the descriptor, which never races with the
// owner's operations; the owner sees them fail and closes the socket). The
// deadline's timer is touched under mu_ only, by the owner and by its
// handler, which re-arms it. The idle watch is guarded by the Pool's mutex
// (pool.h).
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_HUB_CONNECTION_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_HUB_CONNECTION_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/hubtransport/pool.h"
#include "internal/hubtransport/transport.h"

namespace hubtransport::detail {

// The buffers of one write: a body piece with its chunk framing fits
// without a heap allocation.
using WriteBuffers = boost::container::small_vector<asio::const_buffer, 8>;

// The header of one answer, as read by ReadHeader.
struct Head {
  unsigned status = 0;
  http::fields fields;
  std::optional<uint64_t> content_length;
  bool done = false;  // no body follows (HEAD, 1xx, 204, 304, length 0)
  // A final answer's body of declared length that had arrived whole with
  // the header (at most 16 KiB): already read, and the round trip over.
  std::optional<std::string> body;
};

class HubConnection : public std::enable_shared_from_this<HubConnection> {
 public:
  // `ex`: the executor of the socket and the timer; only handlers that are
  // no coroutine's (the idle watch, the deadline) run there. Its execution
  // context is the connection's home: the claims of that context take it
  // first.
  HubConnection(asio::any_io_executor ex, std::weak_ptr<Pool> pool);

  const asio::execution_context* home() const { return home_; }
  ~HubConnection();

  // --- Owner side: the coroutine holding the connection. ---

  // Opens a CLOEXEC socket with the keep-alive and no-delay settings and
  // connects it within opts.connect_timeout.
  asio::awaitable<Result<void>> Connect(asio::ip::tcp::endpoint ep,
                                        Options opts);
  // Checks a connection just taken from the pool (Pool::Pop). Returns its
  // round trip generation, or nullopt when the hub closed it (or sent
  // something) while it was idle; such a connection is closed.
  std::optional<uint64_t> Reclaim();
  // The round trip generation of a connection handed over by Pool::AwaitReturn.
  uint64_t Generation();
  // The connection, idle and just taken (Reclaim, AwaitReturn), moved to
  // the context of `ex`, which becomes its home. A connection used from
  // another thread than its home's would have each of its completions
  // handed from the home's thread to the caller's; moving it costs two
  // changes of the descriptor's event registration, once. This object is
  // left closed; nullptr (and both closed) if the socket cannot be moved.
  std::shared_ptr<HubConnection> MoveTo(asio::any_io_executor ex);
  // Writes all of `buffers`. `*nothing_sent` tells on failure whether no
  // byte left.
  asio::awaitable<Result<void>> Write(WriteBuffers buffers, bool* nothing_sent);
  // Reads the next answer header, failing once `deadline` passes with the
  // response-header timeout. `*no_answer` tells on failure whether no byte
  // of an answer had arrived. A final answer without body ends the round trip:
  // the connection goes back to the pool when `reusable` and the answer
  // allows it, and is closed otherwise. A small body that arrived whole
  // with the header is read into Head::body; the caller then ends the
  // round trip with Complete once it has consumed that body.
  asio::awaitable<Result<Head>> ReadHeader(Clock::time_point deadline,
                                           bool head_method, bool reusable,
                                           bool* no_answer);

  struct BodyPiece {
    size_t n = 0;
    bool done = false;  // the body has ended; the round trip is over
  };
  // Reads up to buf.size() bytes of the (de-chunked) body. At its end the
  // trailers go to `*trailers` and the connection goes back to the pool
  // when `reusable` and the answer allows it, and is closed otherwise.
  asio::awaitable<Result<BodyPiece>> ReadBody(asio::mutable_buffer buf,
                                              bool reusable,
                                              http::fields* trailers);
  // Closes the connection unless round trip `generation` has ended since.
  void Drop(uint64_t generation);
  // Closes the connection.
  void Close();
  // Ends round trip `generation`, whose answer came whole with its header
  // (Head::body): the connection goes back to the pool when `reusable` and
  // the answer allows it, and is closed otherwise. Ignored when the
  // round trip has ended since.
  void Complete(uint64_t generation, bool reusable);
  // For a 101 answer: moves the socket and the bytes read past the answer
  // out of the connection, for good. A later Abort leaves it alone.
  Result<std::pair<asio::ip::tcp::socket, std::string>> TakeOver();

  // --- Any thread. ---

  // Ends round trip `generation` with `why`: whatever the owner is doing and
  // will do on the connection fails with `why`, and the hub sees the
  // connection shut down; the owner closes it. Ignored when the connection
  // has moved on to another round trip since, or has been taken over.
  void Abort(uint64_t generation, Error why);

 private:
  friend class Pool;

  // Parses a body of `length` bytes that is wholly in buffer_.
  Result<std::string> ReadBuffered(size_t length);
  // One parsing step, as Beast's read_some takes it: buffered bytes go to
  // the parser first, and the socket is read only when the parser needs
  // more. The end of the stream ends a message that ends with it, fails
  // one cut short ("partial message") and, before any byte, gives "end of
  // stream".
  asio::awaitable<boost::system::error_code> ParseSome();
  // The failure recorded so far (by the owner, Abort or the deadline).
  std::optional<Error> Failed();
  // The one ending of an owner step (connect, write, read): when the step
  // failed with `ec` or the connection was failed meanwhile (Abort, the
  // deadline), breaks the connection and returns the failure to report;
  // nullopt when the step succeeded.
  std::optional<Error> StepFailed(boost::system::error_code ec);
  void Break(Error why);
  // Sets the deadline of the owner's current step, failing the connection
  // with `why` when it passes; Disarm lifts it.
  void Arm(Clock::time_point when, std::string_view why);
  void Disarm();
  // Under mu_.
  void StartTimer(Clock::time_point when);
  void StopTimer();
  void OnTimer(uint64_t id);
  void Release();
  void Finish(bool reusable);
  // Pool side, under the Pool's mutex.
  void StartIdleWatch();
  void StopIdleWatch();
  bool PeekAlive();
  Error Failure(boost::system::error_code ec);

  std::weak_ptr<Pool> pool_;
  const asio::execution_context* home_;
  uint64_t watch_ = 0;   // number of the idle watch; guarded by Pool::mu_
  char watch_byte_ = 0;  // where the idle watch peeks
  bool counted_ = true;  // in the pool's count of open connections

  // Guards failure_, generation_, taken_, the deadline and its timer, and
  // the socket's descriptor against its close or take-over while Abort or
  // the deadline shuts it down. The socket's operations themselves run
  // without it.
  std::mutex mu_;
  std::optional<Error> failure_;
  uint64_t generation_ = 0;  // bumped each time a round trip ends
  Clock::time_point deadline_at_ = Clock::time_point::max();  // in force
  Clock::time_point armed_ = Clock::time_point::max();        // timer's expiry
  std::string deadline_why_;  // the failure when deadline_at_ passes
  uint64_t deadline_id_ = 0;  // tells the timer's current wait from stale ones
  bool taken_ = false;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // of the socket, once open

  asio::steady_timer deadline_;  // under mu_

  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

}  // namespace hubtransport::detail

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_HUB_CONNECTION_H_
