// The HTTP/1.1 server: the listener on the tunnel interface, one coroutine
// per connection, the time limits, strict request framing, and graceful
// shutdown. Requests go to a Handler, which streams the body in and the reply
// out through a ResponseWriter.
//
// Threads: Server runs on the io_context it is given; that context is run by
// a pool of threads sized to the cores. Each connection lives on a strand of
// its own, and its handler runs there.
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

#include "internal/context/context.h"
#include "internal/errors/error.h"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The body of a request, read in pieces as it arrives.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended. An error means
  // the body cannot be read any further (peer gone, read limit passed,
  // broken framing).
  virtual asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  // Trailer fields of a chunked body; meaningful once ReadSome returned 0.
  virtual const http::fields& Trailers() const = 0;
};

// A request as its header arrived. Valid for the handler's call only.
struct Request {
  std::string method;  // as sent, case kept ("POST", "post")
  std::string target;  // the request-target as sent
  unsigned version = 11;  // 10 or 11
  http::fields headers;   // as sent, in order
  // The declared Content-Length; nullopt when the body is chunked or absent.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // The peer's address as "host:port" ("10.240.0.5:40312").
  std::string remote_addr;
  RequestBody* body = nullptr;  // never null; an absent body reads as empty
  // Ends when the peer has gone away (its side closed or reset) or when the
  // server gives up on the exchange (read or write limit passed). Handlers
  // abandon outside work tied to the request when it ends.
  ctx::Context context;
};

// A protocol switch: the connection handed to the handler whole.
struct Hijacked {
  asio::ip::tcp::socket* socket = nullptr;  // owned by the server; open
  std::string buffered;  // bytes already read from the peer past the request
};

// The reply side of one request. Not thread-safe: used by the handler's
// coroutine only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply header, editable until WriteHeader.
  virtual http::fields& Header() = 0;
  // Sends an interim answer (100-199 except 101) carrying the current
  // header; does not commit the reply.
  virtual asio::awaitable<Result<void>> WriteInterim(unsigned status) = 0;
  // Sends the status line and the header. Without a Content-Length the body
  // is sent chunked (HTTP/1.1) or delimited by close (HTTP/1.0).
  virtual asio::awaitable<Result<void>> WriteHeader(unsigned status) = 0;
  // Sends body bytes, writing a 200 header first when none was written.
  virtual asio::awaitable<Result<void>> Write(asio::const_buffer data) = 0;
  // Pushes buffered body bytes to the peer now.
  virtual asio::awaitable<Result<void>> Flush() = 0;
  // Trailer values, sent after a chunked body; their names are announced in
  // the "Trailer" header before WriteHeader.
  virtual http::fields& Trailer() = 0;
  // Closes the connection after this reply instead of keeping it alive.
  virtual void CloseAfterReply() = 0;
  // Ends the exchange abnormally: the connection is closed at once, without
  // completing the reply, so the peer sees it truncated.
  virtual void Abort() = 0;
  // After WriteHeader(101): takes the connection over for a byte stream. The
  // server closes it when the handler returns.
  virtual Result<Hijacked> Hijack() = 0;
  virtual bool HeaderWritten() const = 0;
};

using Handler =
    std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

struct Limits {
  std::chrono::milliseconds read_header{5000};
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds idle{30000};
  size_t max_header_bytes = 16384 + 4096;
};

// Opens the service's listener: TCP over IPv4 on all addresses at `port`,
// Multipath TCP where the kernel has it (plain TCP otherwise, or when the
// Multipath attempt fails in any way), SO_REUSEADDR, and SO_BINDTODEVICE
// `device` set before bind. Errors name the operation: "listen tcp4 :9081:
// <reason>". An empty `device` skips the binding (tests only).
Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io,
                                       const std::string& device,
                                       uint16_t port);

class Server {
 public:
  Server(asio::io_context& io, Handler handler, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the accept loop on `acceptor` until it fails or Shutdown closes it;
  // `on_end` is called once, from an io thread, with the loop's error (the
  // text "http: Server closed" after a shutdown). Temporary accept failures
  // are retried after 5 ms doubling to 1 s, each reported on standard error.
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
