// The shared connection layer to the hub, and the hub client on top of it.
//
// One Transport serves both the peer-list requests and the forwarded
// round trips: direct TCP to the hub's address (never through a proxy; the
// environment is not consulted), 5 s to connect, 15 s from the request
// fully written to the final answer's header, TCP keep-alive 15/15/9 and
// no-delay, connections reused with at most 2 idle kept (no idle time
// limit), gzip offered when the request has neither Accept-Encoding nor
// Range and undone transparently, header names and values checked before
// anything is sent. No User-Agent, cookie or redirect handling of its own.
//
// Threads: Transport is safe to use from any number of coroutines at once,
// on executors of any io_contexts; its idle pool is its only shared state,
// guarded by a mutex held for a push, a pop or a removal only. A connection
// lives on the execution context of the coroutine that opened it, and idle
// connections go first to requests from their own context. A connection
// held by a round trip is driven by the caller's own coroutine: every step of
// the round trip (connect, write, read the answer) completes on the caller's
// executor, with no hand-off to another one. Only the end of the caller's
// context and the time limits reach the connection from elsewhere, by
// shutting its socket down.
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_TRANSPORT_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_TRANSPORT_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/context/context.h"
#include "internal/errors/error.h"
#include "internal/hubtransport/budget.h"

namespace hubtransport {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Fixed settings of the hub connection; tests shorten them.
struct Options {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds response_header_timeout{15000};
  size_t max_idle = 2;  // idle connections kept; extra ones are closed
  // The longest a request that finds no idle connection waits for one that
  // another round trip gives back before it opens a new one (only while
  // connections come back often; see detail::Pool).
  std::chrono::microseconds reuse_wait{4000};
  int keepalive_idle_s = 15;
  int keepalive_interval_s = 15;
  int keepalive_count = 9;
};

// Where the hub listens.
struct Endpoint {
  asio::ip::address address;  // IPv6 zone kept as the scope id
  uint16_t port = 80;
};

// A request body, read in pieces (at most 32,768 bytes each) by the
// transport while it sends. Called on the RoundTrip caller's coroutine only;
// each piece is written before the next is asked for.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended. An error
  // fails the request and closes its connection.
  virtual asio::awaitable<Result<size_t>> ReadSome(
      asio::mutable_buffer buf) = 0;
  // Trailer fields to send after a chunked body; read once ReadSome gave 0.
  // Their names and values are checked like the header's.
  virtual const http::fields* Trailers() const { return nullptr; }
};

struct OutgoingRequest {
  std::string method;  // sent as given (a token; empty means GET)
  std::string target;  // origin form, sent as given (no space or control)
  // Sent as given, Host first, except Content-Length and Transfer-Encoding
  // (the transport frames the body itself) and Trailer (kept only for a
  // chunked body). Host should be present; without it the hub's address
  // and port (":80" left out) are sent.
  http::fields headers;
  // The declared length. With a body and no length, the body goes chunked
  // ("Transfer-Encoding: chunked", trailers from the source). A length of 0,
  // or no body, sends no body and "Content-Length: 0" for every method but
  // GET and HEAD. A positive length without a body is refused.
  std::optional<uint64_t> content_length;
  BodySource* body = nullptr;  // null: no body; must outlive RoundTrip
  // The budget the request's connection counts against, from the moment
  // it is taken until the answer has been read (or, after a protocol
  // switch, until the Response is destroyed). When it is spent, the
  // request fails with kBudgetSpent before any connection is used. Null:
  // not counted. Must outlive the Response.
  ConnectionBudget* budget = nullptr;
  // Called for each interim answer (1xx except 101) as it arrives, on the
  // RoundTrip caller's coroutine; an error fails the request. Time spent
  // here counts against the response-header limit.
  std::function<asio::awaitable<Result<void>>(unsigned status,
                                              const http::fields& headers)>
      on_interim;
};

// The failure of a request whose budget was spent.
inline constexpr const char* kBudgetSpent =
    "hubtransport: no hub connection to spare";

// An answer whose header has arrived. The body is read through ReadSome.
// The connection goes back to the pool as soon as the body has been read to
// its end (at once for an answer without body) when both sides allow
// keep-alive; destroying the Response earlier closes the connection. Used
// by one coroutine at a time; may outlive the Transport.
class Response {
 public:
  virtual ~Response() = default;
  unsigned status = 0;
  http::fields headers;       // Content-Encoding/Content-Length removed when
                              // the body was transparently decompressed
  bool uncompressed = false;  // gzip undone by the transport
  std::optional<uint64_t> content_length;  // as declared (nullopt if none
                                           // or if uncompressed)
  // Reads up to buf.size() bytes of the (decoded) body: de-chunked, and
  // inflated when `uncompressed`; 0 at its end. Fails when the connection
  // breaks, the RoundTrip context has ended, or a gzip body is corrupt or
  // cut short; after a failure every read fails.
  virtual asio::awaitable<Result<size_t>> ReadSome(
      asio::mutable_buffer buf) = 0;
  // Trailers of a chunked answer; meaningful once ReadSome returned 0.
  virtual const http::fields& Trailers() const = 0;
  // For a 101 answer: the connection, taken out of the transport for good
  // (the RoundTrip context no longer reaches it), and any bytes already
  // read past the answer's header. The socket's executor is that of the
  // coroutine that opened the connection. Fails for any other answer.
  virtual Result<std::pair<asio::ip::tcp::socket, std::string>> TakeOver() = 0;
};

class Transport {
 public:
  // Every io_context that RoundTrip is called from (not its threads) must
  // outlive the Transport and every Response: their sockets and timers
  // belong to it.
  explicit Transport(Endpoint hub, Options opts = {});
  // Closes the idle connections; Responses still out keep working.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `req` and waits for the final answer's header; 3xx answers are
  // handed back like any other. When `ctx` ends, whatever is in progress
  // (connect, send, wait, and later body reads of the returned Response)
  // fails and the connection is closed. An invalid request fails before
  // any connection is used. The request, body included, is written whole
  // before the answer is read, so an answer the hub sends early is seen
  // only then.
  //
  // No connection is taken before the body has begun to arrive, so a peer
  // that sends nothing holds none: a body declared at most 16 KiB long is
  // read whole first and leaves in the same write as the head; of a longer
  // one (or a chunked one) the first piece is read first and leaves with
  // the head, and the rest is streamed piece by piece.
  //
  // A request that fails on a connection taken from the pool is sent once
  // more on a new connection when that cannot repeat its effect: its body
  // source was not read from past what is held (the first piece, or a
  // small body whole),
  // and either no byte of it had been sent or it
  // is idempotent (GET, HEAD, OPTIONS, TRACE, or an Idempotency-Key
  // header) and the connection ended before any byte of an answer.
  asio::awaitable<Result<std::unique_ptr<Response>>> RoundTrip(
      OutgoingRequest req, ctx::Context ctx);

  // The transport's hub connections: those open now (idle or in use, a
  // connection still connecting included), the idle ones among them, and
  // how many new ones reached the hub since it was made. Any thread; takes
  // the idle pool's mutex for a count.
  struct Counts {
    uint64_t open = 0;
    uint64_t idle = 0;
    uint64_t opened = 0;
  };
  Counts Connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The hub client: a Transport with a limit on the whole round trip (10 s,
// connection set-up to the end of the body). Redirects are handed back as
// answers, never followed; no cookies.
class Client {
 public:
  Client(std::shared_ptr<Transport> transport,
         std::chrono::milliseconds overall = std::chrono::seconds(10));

  struct Answer {
    unsigned status = 0;
    http::fields headers;
    std::unique_ptr<Response> response;  // body still unread
    // The context bounding this round trip; body reads fail when it ends.
    ctx::Context context;
    ctx::Cancel release;  // releases the overall limit
  };

  // Starts the round trip under `ctx` and the overall limit. The limit goes
  // on through the body reads until the Answer is destroyed.
  asio::awaitable<Result<Answer>> Do(OutgoingRequest req, ctx::Context ctx);

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds overall_;
};

}  // namespace hubtransport

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_TRANSPORT_H_
