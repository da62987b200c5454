// The request head as the transport sends it: field checks, framing
// decisions, the gzip offer, and the wire text of the request line and
// header. Pure functions; no I/O.
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_REQUEST_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_REQUEST_H_

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/hubtransport/transport.h"

namespace hubtransport::detail {

// A header name must be a non-empty token.
bool ValidFieldName(std::string_view name);
// A header value is field text: no control byte but horizontal tab (so no
// CR, LF or NUL); bytes from 0x80 up are allowed as opaque text.
bool ValidFieldValue(std::string_view value);
// Every name and value of `fields` passes the two checks above.
bool ValidFields(const http::fields& fields);

// What the transport decided for one request.
struct RequestHead {
  std::string text;       // request line and header, ending in the empty line
  bool has_body = false;  // the body source is read and sent
  bool chunked = false;   // ... in chunked form (no declared length)
  uint64_t length = 0;    // the declared length when not chunked
  bool requested_gzip = false;  // the transport offered gzip itself
  bool head_method = false;     // the answer has no body whatever it says
  bool wants_close = false;     // the request asked for "Connection: close"
  bool idempotent = false;      // safe to send twice
};

// Checks the request and builds its head. Fails, with nothing sent, when
// the method, target, a header name or a header value is not valid, or when
// a positive length is declared without a body. Builds from `req.headers`
// in place, which it changes: Host and the framing fields taken out, the
// transport's own framing put in.
//
// The head holds: the request line; `Host` first (from the request, or the
// hub's address and port when the request has none); the request's other
// headers as given, less `Content-Length`, `Transfer-Encoding` (the
// transport frames the body itself) and, unless the body goes chunked,
// `Trailer`; then the framing: "Transfer-Encoding: chunked" for a body of
// undeclared length, its length for a declared one, and "Content-Length: 0"
// for a request without body unless its method is GET or HEAD; and last
// "Accept-Encoding: gzip" when the request carries neither
// `Accept-Encoding` nor `Range`.
Result<RequestHead> BuildHead(OutgoingRequest& req, const Endpoint& hub);

}  // namespace hubtransport::detail

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_REQUEST_H_
