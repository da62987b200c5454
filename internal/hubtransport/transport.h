// The shared connection layer to the hub, and the hub client on top of it.
//
// One Transport serves both the peer-list requests and the forwarded
// exchanges: direct TCP to the hub's address (never through a proxy), 5 s to
// connect, 15 s from the request fully written to the answer's header, TCP
// keep-alive 15/15/9, connections reused with at most 2 idle kept, gzip
// offered when the request has neither Accept-Encoding nor Range and undone
// transparently, header names and values checked before anything is sent.
//
// Threads: Transport is safe to use from any number of coroutines at once on
// the io_context it was made with; its idle pool is its only shared state,
// guarded by a mutex held for a push or a pop only.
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

namespace hubtransport {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct Options {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds response_header_timeout{15000};
  size_t max_idle = 2;
  int keepalive_idle_s = 15;
  int keepalive_interval_s = 15;
  int keepalive_count = 9;
};

// Where the hub listens.
struct Endpoint {
  asio::ip::address address;  // IPv6 zone kept as the scope id
  uint16_t port = 80;
};

// A request body, read in pieces by the transport while it sends.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended.
  virtual asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  // Trailer fields to send after a chunked body; read once ReadSome gave 0.
  virtual const http::fields* Trailers() const { return nullptr; }
};

struct OutgoingRequest {
  std::string method;  // sent as given
  std::string target;  // origin form: path, no query
  http::fields headers;  // sent as given; must include Host
  // The declared length. With a body and no length, the body goes chunked.
  // A length of 0, or no body, sends "Content-Length: 0" for methods that
  // carry one (POST).
  std::optional<uint64_t> content_length;
  BodySource* body = nullptr;  // null: no body
  // Called for each interim answer (1xx except 101) as it arrives.
  std::function<asio::awaitable<Result<void>>(unsigned status,
                                              const http::fields& headers)>
      on_interim;
};

// An answer whose header has arrived. The body is read through ReadSome.
// Destroying it returns the connection to the pool when the body was read to
// its end (and the connection may be kept alive), and closes it otherwise.
class Response {
 public:
  virtual ~Response() = default;
  unsigned status = 0;
  http::fields headers;  // Content-Encoding/Content-Length removed when
                         // the body was transparently decompressed
  bool uncompressed = false;  // gzip undone by the transport
  std::optional<uint64_t> content_length;  // as declared (nullopt if none
                                           // or if uncompressed)
  // Reads up to buf.size() bytes of the (decoded) body; 0 at its end.
  virtual asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  // Trailers of a chunked answer; meaningful once ReadSome returned 0.
  virtual const http::fields& Trailers() const = 0;
  // For a 101 answer: the connection, taken out of the transport for good,
  // and any bytes already read past the answer's header.
  virtual Result<std::pair<asio::ip::tcp::socket, std::string>> TakeOver() = 0;
};

class Transport {
 public:
  Transport(asio::any_io_executor ex, Endpoint hub, Options opts = {});
  ~Transport();

  // Sends `req` and waits for the answer's header. When `ctx` ends, whatever
  // is in progress (connect, send, wait, and later body reads of the
  // returned Response) fails and the connection is closed.
  asio::awaitable<Result<std::unique_ptr<Response>>> RoundTrip(
      OutgoingRequest req, ctx::Context ctx);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The hub client: a Transport with a limit on the whole exchange (10 s,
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
    // The context bounding this exchange; body reads fail when it ends.
    ctx::Context context;
    ctx::Cancel release;  // releases the overall limit
  };

  // Starts the exchange under `ctx` and the overall limit.
  asio::awaitable<Result<Answer>> Do(OutgoingRequest req,
                                     const ctx::Context& ctx);

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds overall_;
};

}  // namespace hubtransport

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_TRANSPORT_H_
