// The HTTP/1.1 server: the listener on the tunnel interface, one coroutine
// per connection, the time limits, strict request framing, and graceful
// shutdown. Requests go to a Handler, which streams the body in and the reply
// out through a ResponseWriter.
//
// Threads: the Server is given io_contexts, each run by exactly one thread.
// Each accepts on a copy (dup) of the one listening descriptor; a
// connection lives on the context that accepted it, never changing thread,
// and its handler runs there (the connection's "strand" below: one thread).
// Nothing on the request path takes a lock shared with other connections.
//
// What the server does on its own, before and around the handler:
//  - refuses ambiguous framing with 400 and closes: a Transfer-Encoding other
//    than exactly one "chunked", Transfer-Encoding with Content-Length or on
//    HTTP/1.0, folded header lines, conflicting Content-Length values, a
//    missing (HTTP/1.1) or repeated Host; a protocol major version other than
//    1 gets 505;
//  - answers 431 and closes when the request line and header exceed
//    Limits::max_header_bytes (trailers count toward the same cap);
//  - answers OPTIONS "*" with 200 and an empty body;
//  - sends "100 Continue" when the handler first reads the body of an
//    HTTP/1.1 request that carries "Expect: 100-continue";
//  - adds Date, frames the reply (Content-Length, chunked, or close), and
//    keeps the connection alive only when request and reply allow it.
#ifndef VELNOR_INTERNAL_HTTPSERVER_SERVER_H_
#define VELNOR_INTERNAL_HTTPSERVER_SERVER_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/error.h"
#include "internal/fairshare/fairshare.h"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The body of a request, read in pieces as it arrives, always decoded (the
// handler never sees chunk framing). One read at a time.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads up to buf.size() bytes (buf must not be empty); 0 means the body
  // has ended. An error means the body cannot be read any further (peer gone,
  // read limit passed, broken framing); the connection is then closed after
  // the reply.
  virtual asio::awaitable<Result<size_t>> ReadSome(
      asio::mutable_buffer buf) = 0;
  // Trailer fields of a chunked body; meaningful once ReadSome returned 0.
  virtual const http::fields& Trailers() const = 0;
};

// A request as its header arrived. Valid for the handler's call only.
struct Request {
  std::string method;     // as sent, case kept ("POST", "post")
  std::string target;     // the request-target as sent
  unsigned version = 11;  // 10 or 11
  http::fields headers;   // as sent, in order
  // The declared Content-Length; nullopt when the body is chunked or absent.
  // A request with neither a length nor chunked framing has an empty body.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // The peer's address as "host:port" ("10.240.0.5:40312").
  std::string remote_addr;
  // The peer's account in the server's ledger, for the handler to count
  // its own work against; null when the server keeps none.
  fairshare::Account* device = nullptr;
  RequestBody* body = nullptr;  // never null; an absent body reads as empty
  // Ends when the peer has gone away (its side closed or reset, noticed once
  // the body has been read whole), when the server gives up on the request
  // (read limit passed while waiting on the peer, or write limit passed), and
  // when the handler returns. Handlers abandon outside work tied to the
  // request when it ends.
  ctx::Context context;
};

// A peer's connection. It holds its io_context's executor (a pointer)
// rather than a type-erased one: the server keeps one per connection.
using PeerSocket =
    asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// A protocol switch: the connection handed to the handler whole.
struct Hijacked {
  PeerSocket* socket = nullptr;  // owned by the server; open
  std::string buffered;  // bytes already read from the peer past the request
};

// The reply side of one request. Not thread-safe: used from the connection's
// strand, by one coroutine at a time (a body read in another coroutine of
// the same strand may run meanwhile).
//
// Body bytes are buffered (a few KiB) and the header goes out with the first
// of them to leave: when the buffer fills, on Flush, or when the handler
// returns. A reply that the handler finished without Flush and that fits the
// buffer gets a Content-Length; otherwise a reply without Content-Length is
// chunked (HTTP/1.1) or delimited by close (HTTP/1.0). Replies to HEAD and
// 204/304 replies carry no body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply header, editable until WriteHeader; later edits are ignored.
  virtual http::fields& Header() = 0;
  // Sends an interim answer (100-199 except 101) carrying the current
  // header (without Content-Length and Transfer-Encoding) at once; does not
  // commit the reply. Nothing is sent to an HTTP/1.0 client.
  virtual asio::awaitable<Result<void>> WriteInterim(unsigned status) = 0;
  // Commits the status and the header (see above for when they leave).
  // Statuses 100-199 other than 101 are sent as WriteInterim. 101 is sent at
  // once, exactly as the header stands, and is followed by Hijack.
  virtual asio::awaitable<Result<void>> WriteHeader(unsigned status) = 0;
  // Sends body bytes, committing a 200 header first when none was. Fails
  // past a declared Content-Length; bytes for a HEAD request are dropped.
  virtual asio::awaitable<Result<void>> Write(asio::const_buffer data) = 0;
  // Pushes the header and buffered body bytes to the peer now.
  virtual asio::awaitable<Result<void>> Flush() = 0;
  // Trailer values, sent after a chunked body; their names are announced in
  // the "Trailer" header before WriteHeader. Dropped for other framings.
  virtual http::fields& Trailer() = 0;
  // Closes the connection after this reply instead of keeping it alive.
  virtual void CloseAfterReply() = 0;
  // Ends the request abnormally: the connection is closed at once, without
  // completing the reply (buffered bytes are dropped), so the peer sees it
  // truncated.
  virtual void Abort() = 0;
  // After WriteHeader(101): takes the connection over for a byte stream. The
  // server's time limits no longer apply to it, and the server closes it
  // when the handler returns.
  virtual Result<Hijacked> Hijack() = 0;
  // True once the reply is committed (WriteHeader, Write or Flush).
  virtual bool HeaderWritten() const = 0;
};

// Called once per request on the connection's strand. The request and the
// writer are valid until the returned coroutine finishes; nothing started by
// the handler may use them afterwards. An exception escaping the handler is
// reported on standard error and aborts the connection.
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

struct Limits {
  // Request line and header, from the start of reading the request (for the
  // first request: from the accept).
  std::chrono::milliseconds read_header{5000};
  // The whole request, header and body, from the same start.
  std::chrono::milliseconds read{30000};
  // The reply, from the moment the request's header was read.
  std::chrono::milliseconds write{30000};
  // Wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idle{30000};
  size_t max_header_bytes = 16384 + 4096;
};

// Opens the service's listener: TCP over IPv4 on all addresses at `port`,
// Multipath TCP where the kernel has it (plain TCP otherwise, or when the
// Multipath attempt fails in any way), SO_REUSEADDR, and SO_BINDTODEVICE
// `device` set before bind. Errors name the operation: "listen tcp4 :9081:
// <reason>". An empty `device` skips the binding (tests only). The socket is
// close-on-exec and non-blocking. Port 0 picks a free port.
Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io,
                                       const std::string& device,
                                       uint16_t port);

// Opens a side listener on one IPv4 `address` (host byte order) at `port`:
// plain TCP, SO_REUSEADDR, bound to no device, close-on-exec and
// non-blocking. Errors name the address: "listen tcp4 127.0.0.1:9181:
// <reason>".
Result<asio::ip::tcp::acceptor> ListenAt(asio::io_context& io, uint32_t address,
                                         uint16_t port);

class Server {
 public:
  // `contexts`: at least one, each run by exactly one thread; each accepts
  // and serves what it accepted.
  // They must outlive every connection. With a `ledger`, each connection is
  // counted in its peer's account from its accept to its close, and one
  // that would take its peer over the ledger's bound is closed as soon as
  // it is accepted.
  Server(std::vector<asio::io_context*> contexts, Handler handler,
         Limits limits = {},
         std::shared_ptr<fairshare::Ledger> ledger = nullptr);
  // Closes the listener (the accept loop then ends as after a shutdown).
  // Connections still open keep what they need alive and run to their end.
  // Destroy the Server before its io_context.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs an accept loop on every context, each on a dup of `acceptor` (in
  // non-blocking mode, as Listen makes it), till one fails or Shutdown;
  // `on_end` is called once, from an io thread, with the first loop's error
  // ("http: Server closed" after a shutdown). Every copy of the listener is
  // closed when the first loop ends. Temporary accept failures are retried
  // after 5 ms doubling to 1 s, each on stderr. Call once.
  void Serve(asio::ip::tcp::acceptor acceptor,
             std::function<void(Error)> on_end);

  // Graceful shutdown, called from any thread but an io thread: closes the
  // listener, closes idle connections, lets requests in progress finish (their
  // connections are then closed), and polls (1 ms doubling to 500 ms) until no
  // connection is left. Returns the context's error if it ends first.
  Result<void> Shutdown(const ctx::Context& ctx);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpserver

#endif  // VELNOR_INTERNAL_HTTPSERVER_SERVER_H_
