// The hub's answer passed on to the peer: interim answers as they arrive,
// then the final answer's status, end-to-end header fields, body (in pieces
// of at most 32,768 bytes, each flushed at once when the answer has no
// declared length or is an event stream) and trailers. A protocol switch
// is in upgrade.h.
//
// Memory: one buffer of at most 32,768 bytes for the answer body; bodies
// are never held whole.
//
// Threads: each call runs on the exchange's coroutine and touches only
// that exchange's writer and answer.
#ifndef VELNOR_INTERNAL_RELAY_ANSWER_H_
#define VELNOR_INTERNAL_RELAY_ANSWER_H_

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"
#include "internal/hubtransport/transport.h"

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Receives a diagnostic line, without its date and line feed; the default
// writes it to standard error with both (logline::Diagnostic).
using LogFn = std::function<void(const std::string& line)>;

// Sends an interim answer (1xx but 101) to the peer with the reply header
// prepared so far plus the interim's own fields, then empties that header:
// the final reply carries only what the final answer supplies.
asio::awaitable<Result<void>> Interim(httpserver::ResponseWriter& w,
                                      unsigned status,
                                      const http::fields& interim);

// Relays the final answer `res` (not a 101) to `w`: its status, its fields
// less the hop-by-hop ones after those already in the reply header, its
// body and its trailers (announced as the hub announced them). Once the
// reply has begun, a failure on either side aborts the peer's connection;
// a failure to read the answer body, other than `r.context` having ended,
// is reported to `log` ("reverseproxy: read error during body copy: ...").
// Returns the answer body bytes handed to `w`.
asio::awaitable<uint64_t> Answer(httpserver::ResponseWriter& w,
                                 httpserver::Request& r,
                                 hubtransport::Response& res,
                                 const LogFn& log = nullptr);

}  // namespace relay

#endif  // VELNOR_INTERNAL_RELAY_ANSWER_H_
