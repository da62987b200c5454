// A streaming HTTP/1.1 reverse proxy from the HTTP server's requests to the
// hub transport: the request is copied, its hop-by-hop and forwarding
// headers removed, a rewrite hook applied (which decides what else the hub
// may see, trailer announcements included), and it is sent with the body
// it is given read piece by piece; the answer is relayed with its hop-by-hop
// headers removed, its body in pieces of at most 32,768 bytes, its
// trailers, interim answers and protocol switches passed on.
//
// Memory: one 32,768-byte buffer for the answer body per request (the
// request body goes from the peer's reader straight into the transport's
// buffer); a protocol switch uses one buffer per direction. Bodies are never
// held whole.
//
// Threads: a Proxy is immutable after construction and may serve any number
// of requests at once; each ServeHTTP call runs on the calling connection's
// coroutine and touches only that connection's request and writer.
#ifndef VELNOR_INTERNAL_REVERSEPROXY_PROXY_H_
#define VELNOR_INTERNAL_REVERSEPROXY_PROXY_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"
#include "internal/hubtransport/transport.h"

namespace reverseproxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Changes the outgoing request only; `in` is the request as the peer sent
// it. Runs after the proxy's own header removal, before sending.
using RewriteFn = std::function<void(const httpserver::Request& in,
                                     hubtransport::OutgoingRequest& out)>;

// Writes the reply for a forwarding failure that happened before any part of
// the answer was relayed.
using ErrorFn = std::function<asio::awaitable<void>(
    httpserver::ResponseWriter& w, httpserver::Request& r, const Error& err)>;

// Receives a diagnostic line, without its line feed. The default writes
// it to standard error.
using LogFn = std::function<void(const std::string& line)>;

// What one forwarded request came to, for the caller to count.
struct Relayed {
  // The status of the hub's final answer as relayed to the peer; 0 when
  // the reply was on_error's (forwarding failed before an answer, or a
  // protocol switch could not be made).
  unsigned status = 0;
  // From the start of the call to the arrival of the answer's head; none
  // when no answer came.
  std::optional<std::chrono::steady_clock::duration> to_head;
  // Answer body bytes handed to the peer's writer (a switched protocol's
  // stream is not counted).
  uint64_t response_bytes = 0;
};

class Proxy {
 public:
  // `transport` is shared with other users; `rewrite` and `on_error` must
  // stay valid for the Proxy's life and be safe to call concurrently.
  Proxy(std::shared_ptr<hubtransport::Transport> transport, RewriteFn rewrite,
        ErrorFn on_error, LogFn log = nullptr);

  // Forwards `r` with `body` (read in place of r.body, which the proxy
  // never touches) and relays the answer to `w`. Writes exactly one final
  // reply (through `on_error` when forwarding fails before the answer
  // arrived), or aborts the connection when relaying fails after the reply
  // began. A failure to read the answer body, other than the request being
  // cancelled, is logged with date and time. `r.context` bounds everything:
  // when it ends, the hub request is abandoned and its connection closed.
  // `body` must outlive the call. Returns what was relayed.
  asio::awaitable<Relayed> ServeHTTP(httpserver::ResponseWriter& w,
                                     httpserver::Request& r,
                                     httpserver::RequestBody& body) const;

 private:
  // Relays a final answer: status, end-to-end headers, body, trailers.
  // Returns the answer body bytes handed to `w`.
  asio::awaitable<uint64_t> relay(httpserver::ResponseWriter& w,
                                  httpserver::Request& r,
                                  hubtransport::Response& res) const;

  std::shared_ptr<hubtransport::Transport> transport_;
  RewriteFn rewrite_;
  ErrorFn on_error_;
  LogFn log_;
};

}  // namespace reverseproxy

#endif  // VELNOR_INTERNAL_REVERSEPROXY_PROXY_H_
