// One TCP connection to the hub, and the pool of idle ones.
//
// Threads: a Conn lives on a strand of its own. Its socket, timers, read
// buffer and parser are touched only by the coroutines and handlers that run
// on that strand; callers elsewhere reach them by co_spawn onto the strand
// (the Run* members return awaitables meant for that) or by posting (Abort,
// Close). The two exceptions are written down at TakeOver and at the
// constructor. The pool's list is guarded by its mutex, held for a push or a
// pop only.
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_CONN_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_CONN_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/hubtransport/transport.h"

namespace hubtransport::detail {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
// The buffers of one write: a body piece with its chunk framing fits
// without a heap allocation.
using WriteBuffers = boost::container::small_vector<asio::const_buffer, 8>;

class Conn;

// Idle connections, most recently used last. At most `max` are kept.
class Pool {
 public:
  explicit Pool(size_t max) : max_(max) {}

  // Keeps `c` as idle; false when the pool is full or closed, and the
  // caller must close `c`.
  bool Put(std::shared_ptr<Conn> c);
  // The most recently kept idle connection, or null.
  std::shared_ptr<Conn> Pop();
  // Forgets `c` if it is kept (it closed while idle).
  void Remove(const Conn* c);
  // Refuses further Puts and closes every idle connection.
  void CloseAll();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> idle_;
  size_t max_;
  bool closed_ = false;
};

// The header of one answer, as read by ReadHeader.
struct Head {
  unsigned status = 0;
  http::fields fields;
  std::optional<uint64_t> content_length;
  bool done = false;  // no body follows (HEAD, 1xx, 204, 304, length 0)
  // A final answer's body of declared length that had arrived whole with
  // the header (at most 16 KiB): already read, and the exchange over.
  std::optional<std::string> body;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, std::weak_ptr<Pool> pool);
  ~Conn();

  const Strand& strand() const { return strand_; }

  // --- Strand coroutines (co_spawn them onto strand()). ---

  // Opens a CLOEXEC socket with the keep-alive and no-delay settings and
  // connects it within opts.connect_timeout.
  asio::awaitable<Result<void>> Connect(asio::ip::tcp::endpoint ep,
                                        Options opts);
  // Takes an idle connection out of its watch. Returns its exchange
  // generation, or nullopt when the hub closed it (or sent something) while
  // it was idle; such a connection is closed.
  asio::awaitable<std::optional<uint64_t>> Claim();
  // Writes all of `buffers`. `*nothing_sent` tells on failure whether no
  // byte left.
  asio::awaitable<Result<void>> Write(WriteBuffers buffers, bool* nothing_sent);
  // Reads the next answer header, failing once `deadline` passes with the
  // response-header timeout. `*no_answer` tells on failure whether no byte
  // of an answer had arrived. A final answer without body ends the exchange:
  // the connection goes back to the pool when `reusable` and the answer
  // allows it, and is closed otherwise. A small body that arrived whole
  // with the header is read into Head::body; the caller then ends the
  // exchange with Complete once it has consumed that body.
  asio::awaitable<Result<Head>> ReadHeader(Clock::time_point deadline,
                                           bool head_method, bool reusable,
                                           bool* no_answer);

  struct BodyPiece {
    size_t n = 0;
    bool done = false;  // the body has ended; the exchange is over
  };
  // Reads up to buf.size() bytes of the (de-chunked) body. At its end the
  // trailers go to `*trailers` and the connection goes back to the pool
  // when `reusable` and the answer allows it, and is closed otherwise.
  asio::awaitable<Result<BodyPiece>> ReadBody(asio::mutable_buffer buf,
                                              bool reusable,
                                              http::fields* trailers);

  // --- Strand functions (post them onto strand()). ---

  // Ends exchange `generation` with `why`: the connection is closed, and
  // whatever it is doing and will do fails with `why`. Ignored when the
  // connection has moved on to another exchange since.
  void Abort(uint64_t generation, Error why);
  // Closes the connection.
  void Close();
  // Ends exchange `generation`, whose answer came whole with its header
  // (Head::body): the connection goes back to the pool when `reusable` and
  // the answer allows it, and is closed otherwise. Ignored when the
  // exchange has ended since.
  void Complete(uint64_t generation, bool reusable);

  // --- Caller side. ---

  // For a 101 answer: moves the socket and the bytes read past the answer
  // out of the connection. Call only while no strand coroutine of this
  // connection is running (RoundTrip has returned, no ReadBody pending);
  // a concurrent Abort is kept off by take_mu_.
  Result<std::pair<asio::ip::tcp::socket, std::string>> TakeOver();

 private:
  // Parses a body of `length` bytes that is wholly in buffer_.
  Result<std::string> ReadBuffered(size_t length);
  void Break(Error why);
  void Arm(Clock::time_point when, Error why);
  void Disarm();
  void Release();
  void Finish(bool reusable);
  void StartIdleWatch();
  void OnIdleRead(boost::system::error_code ec);
  bool PeekAlive();
  Error Failure(boost::system::error_code ec) const;

  Strand strand_;
  std::weak_ptr<Pool> pool_;

  std::mutex take_mu_;  // guards socket_'s close against TakeOver
  bool taken_ = false;
  asio::ip::tcp::socket socket_;

  asio::steady_timer deadline_;
  uint64_t deadline_id_ = 0;
  asio::steady_timer idle_done_;  // wakes Claim when the idle read ended
  bool idle_reading_ = false;
  bool claiming_ = false;
  char idle_byte_ = 0;

  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  size_t header_fields_ = 0;  // fields of the answer header, before trailers
  uint64_t generation_ = 0;   // bumped each time an exchange ends
  std::optional<Error> failure_;
};

}  // namespace hubtransport::detail

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_CONN_H_
