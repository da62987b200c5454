#include "internal/hubtransport/request.h"

#include <boost/beast/http/message.hpp>

#include "internal/httpfields/fields.h"
#include "internal/httpfields/wire.h"

namespace hubtransport::detail {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// The request-target goes into the request line as it is: it must be there
// and hold no space or control byte.
bool ValidTarget(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The hub's address as a Host value, for requests that carry none.
std::string HostFor(const Endpoint& hub) {
  std::string host;
  if (hub.address.is_v6()) {
    auto v6 = hub.address.to_v6();
    v6.scope_id(0);
    host = "[" + v6.to_string() + "]";
  } else {
    host = hub.address.to_string();
  }
  if (hub.port != 80) host += ":" + std::to_string(hub.port);
  return host;
}

// Room reserved for a request head: most fit, and the string grows once
// instead of doubling its way up from empty.
constexpr size_t kHeadRoom = 512;

}  // namespace

bool ValidFieldName(std::string_view name) { return ValidToken(name); }

bool ValidFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool ValidFields(const http::fields& fields) {
  for (const auto& f : fields) {
    if (!ValidFieldName(f.name_string()) || !ValidFieldValue(f.value())) {
      return false;
    }
  }
  return true;
}

namespace {

// What the head says of the request: how its body is framed, whether it
// may be repeated, whether it ends the connection, whether gzip is offered.
Result<RequestHead> Describe(const OutgoingRequest& req,
                             std::string_view method) {
  RequestHead head;
  bool declared_zero = req.content_length && *req.content_length == 0;
  head.has_body = req.body != nullptr && !declared_zero;
  if (!head.has_body && req.content_length && *req.content_length > 0) {
    return Fail("net/http: declared body length without a body");
  }
  head.chunked = head.has_body && !req.content_length;
  head.length = head.has_body && !head.chunked ? *req.content_length : 0;
  head.head_method = method == "HEAD";
  head.idempotent = method == "GET" || method == "HEAD" ||
                    method == "OPTIONS" || method == "TRACE" ||
                    req.headers.count("Idempotency-Key") > 0 ||
                    req.headers.count("X-Idempotency-Key") > 0;
  head.wants_close =
      httpfields::HasToken(req.headers, http::field::connection, "close");
  head.requested_gzip = req.headers.count(http::field::accept_encoding) == 0 &&
                        req.headers.count(http::field::range) == 0;
  return head;
}

// Writes the head's text: the request line and Host first, then the
// request's other fields as they are, written from the request itself
// rather than copied (a Beast header grows only at its end, so Host goes
// in a header of its own), with the transport's own framing fields.
void WriteHead(RequestHead& head, OutgoingRequest& req, std::string_view method,
               const Endpoint& hub) {
  http::request_header<> first;
  first.method_string(method);
  first.target(req.target);
  first.version(11);
  http::fields& rest = req.headers;
  auto host = rest.find(http::field::host);
  first.insert(http::field::host,
               host != rest.end() ? std::string(host->value()) : HostFor(hub));
  rest.erase(http::field::host);
  rest.erase(http::field::content_length);
  rest.erase(http::field::transfer_encoding);
  if (!head.chunked) rest.erase(http::field::trailer);
  if (head.chunked) {
    rest.insert(http::field::transfer_encoding, "chunked");
  } else if (head.has_body) {
    rest.insert(http::field::content_length, std::to_string(head.length));
  } else if (method != "GET" && method != "HEAD") {
    rest.insert(http::field::content_length, "0");
  }
  if (head.requested_gzip) rest.insert(http::field::accept_encoding, "gzip");
  head.text.reserve(kHeadRoom);
  httpfields::AppendHeader(head.text, first);
  head.text.resize(head.text.size() - 2);  // the blank line goes last
  httpfields::AppendFields(head.text, rest);
}

}  // namespace

Result<RequestHead> BuildHead(OutgoingRequest& req, const Endpoint& hub) {
  std::string_view method = req.method;
  if (method.empty()) method = "GET";
  if (!ValidToken(method)) return Fail("net/http: invalid method");
  if (!ValidTarget(req.target)) return Fail("net/http: invalid request target");
  if (!ValidFields(req.headers)) return Fail("net/http: invalid header field");
  auto head = Describe(req, method);
  if (!head) return head;
  WriteHead(*head, req, method, hub);
  return head;
}

}  // namespace hubtransport::detail
