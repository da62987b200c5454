// One accepted connection: its socket, the read and write deadlines, the read
// buffer, the background read that notices a departed peer, and the session
// loop that reads requests and hands them to the handler.
//
// Threads: everything in PeerConnection runs on the connection's executor, that
// of an io_context that one thread runs (called its strand below, since it
// serialises the same way), except what the server's shutdown reads (State,
// Created) and posts (CloseIfIdle).
#ifndef VELNOR_INTERNAL_HTTPSERVER_PEER_CONNECTION_H_
#define VELNOR_INTERNAL_HTTPSERVER_PEER_CONNECTION_H_

#include <netinet/in.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/httpserver/server.h"

namespace httpserver::detail {

using Clock = std::chrono::steady_clock;
// A connection's executor: that of its context, which one thread runs. Its
// objects hold it as it is (a pointer), not type-erased: the server keeps
// one connection per peer, and an idle one is mostly these objects.
using Executor = asio::io_context::executor_type;
using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using error_code = boost::system::error_code;

// The most one read of a request's header bytes takes.
constexpr size_t kHeaderReadSize = 4096;

// Socket operations complete with (error_code, ...) rather than throw.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The pieces of one write: a reply's header, body and chunk framing.
using WriteBuffers = boost::container::small_vector<asio::const_buffer, 8>;

class PeerConnection;
class Body;
class Reply;
struct RequestInfo;

// The parser of one request: header fields, then the body read through it
// piece by piece.
using Parser = http::request_parser<http::buffer_body>;

// What the server and all its connections share. The handler and the limits
// are fixed at construction; `conns` is guarded by `mu`, which is held only
// to insert, erase or scan.
struct ServerState {
  // `contexts`: see Server.
  ServerState(std::vector<asio::io_context*> contexts, Handler handler,
              Limits limits, std::shared_ptr<fairshare::Ledger> ledger)
      : handler(std::move(handler)),
        limits(limits),
        ledger(std::move(ledger)),
        contexts(std::move(contexts)) {}

  const Handler handler;
  const Limits limits;
  const std::shared_ptr<fairshare::Ledger> ledger;  // may be null
  // Each run by exactly one thread: a connection's executor is its
  // context's own, which serialises what runs on it without a strand.
  const std::vector<asio::io_context*> contexts;
  // Set once by Shutdown: no connection is kept alive any more.
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::unordered_set<PeerConnection*>
      conns;  // every PeerConnection alive, added by StartConnection
              // once made, removed by its destructor
};

// Starts serving an accepted descriptor (close-on-exec, non-blocking, with
// the settings of ConfigureAccepted) on `io`, the context that accepted it.
// Takes ownership of `fd`; `share` counts it in its peer's account.
void StartConnection(std::shared_ptr<ServerState> server, asio::io_context& io,
                     int fd, const sockaddr_in& peer,
                     fairshare::Connection share);

enum class ConnState {
  kNew,     // no request read yet
  kActive,  // a request's header has been read; it is being served
  kIdle,    // between requests of a kept-alive connection
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  PeerConnection(std::shared_ptr<ServerState> server, Executor strand,
                 std::string remote_addr, fairshare::Connection share);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The session: requests one after another until the connection closes.
  static asio::awaitable<void> Run(std::shared_ptr<PeerConnection> self);

  // For Shutdown, from any thread.
  ConnState State() const { return state_.load(); }
  Clock::time_point Created() const { return created_; }
  const Executor& strand() const { return strand_; }
  // Closes the socket when the connection is idle, or new and older than
  // 5 seconds. Strand only.
  void CloseIfIdle();

  // ---- For the request being served; strand only. ----
  const Limits& limits() const { return server_->limits; }
  bool ShuttingDown() const { return server_->shutting_down.load(); }
  boost::beast::flat_buffer& In() { return in_; }
  PeerSocket& Socket() { return socket_; }
  // Reads up to `max` more bytes into In(), within the read deadline.
  asio::awaitable<error_code> Fill(size_t max);
  // Writes all of `buffers` within the write deadline. Writes from several
  // coroutines of the strand go out one after the other. What the socket
  // takes at once goes without a wait.
  asio::awaitable<error_code> WriteAll(WriteBuffers buffers);
  asio::awaitable<error_code> WriteAll(asio::const_buffer buffer) {
    return WriteAll(WriteBuffers(1, buffer));
  }
  // Watches the socket for the peer's end while the handler runs, once the
  // request body has been read whole; bytes that arrive meanwhile (the next
  // request) are kept in In(). On a connection kept alive the same watch
  // goes on as the wait for the next request (Run).
  void StartBackgroundRead();
  asio::awaitable<void> StopBackgroundRead();
  // Closes the socket at once (Abort).
  void CloseNow();
  // Lifts both deadlines (Hijack: the handler owns the stream now).
  void ClearDeadlines();

 private:
  // A deadline over one direction of the socket, in the manner of a socket
  // deadline: the operation pending when it passes is cancelled, and every
  // later one fails at once, until the deadline is set again.
  //
  // The timer is armed lazily: moving the deadline later (as every request
  // does) leaves it armed for the earlier time, and when it fires it only
  // re-arms for the deadline then in force. So a kept-alive connection
  // re-arms about once per time limit, not several times per request.
  struct Deadline {
    explicit Deadline(const Executor& s) : timer(s) {}
    Timer timer;
    asio::cancellation_signal signal;
    Clock::time_point when = Clock::time_point::max();   // in force
    Clock::time_point armed = Clock::time_point::max();  // timer's expiry
    uint64_t arm_id = 0;  // tells the timer's current wait from stale ones
    bool expired = false;
    bool pending = false;  // an operation bound to `signal` is in flight
  };
  void SetDeadline(Deadline& d, Clock::time_point when);
  void Arm(Deadline& d, Clock::time_point when);
  void OnTimer(Deadline& d);
  void OnDeadline(Deadline& d);
  // Ends an operation bound to `d`; an abort caused by the deadline becomes
  // timed_out.
  static error_code EndOp(Deadline& d, error_code ec);
  void WatchReadable();
  void OnReadable(error_code ec);
  void OnBackgroundRead(error_code ec, size_t n);
  // Wakes every coroutine waiting in WaitWake.
  void Wake() { wake_.cancel(); }
  // An operation to co_await, not a coroutine of its own: a connection
  // waiting between requests holds no frame for it.
  auto WaitWake() { return wake_.async_wait(kTuple); }

  // Session steps (session.cpp). ServeOne serves one request: Read its
  // header (false: the connection ends, refused or gone), Describe it,
  // Handle it, Finish the reply (false: the connection ends).
  asio::awaitable<bool> ServeOne(Clock::time_point start);
  asio::awaitable<bool> Read(Parser& parser, Clock::time_point start,
                             std::string& raw);
  RequestInfo Describe(Parser& parser, Request& req) const;
  asio::awaitable<void> Handle(Reply& reply, Request& req);
  asio::awaitable<bool> Finish(Reply& reply, Body& body);
  enum class HeaderOutcome { kOk, kGone, kTooLarge, kMalformed, kBadVersion };
  template <class Parser>
  asio::awaitable<HeaderOutcome> ReadHeader(Parser& parser,
                                            std::string& raw_header);
  asio::awaitable<void> Refuse(unsigned status, std::string_view reason);
  asio::awaitable<void> Close();

  const std::shared_ptr<ServerState> server_;
  const Executor strand_;
  const std::string remote_addr_;
  const fairshare::Connection share_;
  const Clock::time_point created_;
  std::atomic<ConnState> state_{ConnState::kNew};

  PeerSocket socket_;
  Deadline read_;
  Deadline write_;
  Timer wake_;  // never expires; cancelled to wake waiters
  boost::beast::flat_buffer in_;

  bool bg_pending_ = false;
  bool bg_stopping_ = false;
  // The peer closed or reset the connection, or the read deadline passed,
  // while the handler ran: no further request on this connection.
  bool broken_ = false;
  // Close by shutting down the sending side and draining what the peer still
  // sends, so that it reads our final reply before any reset.
  bool linger_ = false;
  // Ends the context of the request in progress.
  ctx::Cancel request_cancel_;
};

}  // namespace httpserver::detail

#endif  // VELNOR_INTERNAL_HTTPSERVER_PEER_CONNECTION_H_
