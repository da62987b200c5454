/*
 * Decides whether a parsed header leaves one clear reading of its request, and returns the first
 * refusal found. Folded lines are looked for in the raw bytes, since the parsed fields no longer
 * show them; Transfer-Encoding, Content-Length and Host are then judged from the parsed fields.
 */
#include "internal/httpserver/framing.h"

#include <boost/beast/core/string.hpp>
#include <iterator>

namespace httpserver::detail {
namespace {

// A line that begins with a space or a tab continues the previous one
// (obsolete line folding).
bool HasFoldedLine(std::string_view raw) {
  // Writing the bound as i + 1 keeps raw[i + 1] in range and does not wrap around when raw is
  // empty.
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] == '\n' && (raw[i + 1] == ' ' || raw[i + 1] == '\t')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Refusal> CheckFraming(std::string_view raw,
                                    const http::request_header<>& h) {
  if (HasFoldedLine(raw)) return Refusal{400, "folded header line"};

  auto te = h.equal_range(http::field::transfer_encoding);
  auto cl = h.equal_range(http::field::content_length);
  auto te_count = std::distance(te.first, te.second);
  auto cl_count = std::distance(cl.first, cl.second);
  if (te_count > 0) {
    if (h.version() < 11) {
      return Refusal{400, "Transfer-Encoding on HTTP/1.0"};
    }
    // The whole value must be "chunked" in any letter case, so "gzip, chunked" is refused too.
    if (te_count > 1 || !boost::beast::iequals(te.first->value(), "chunked")) {
      return Refusal{400, "unsupported transfer encoding"};
    }
    if (cl_count > 0) {
      return Refusal{400, "Transfer-Encoding and Content-Length together"};
    }
  }
  // Values are compared as text: "5" twice passes here, "5" beside "05" does not.
  for (auto it = cl.first; it != cl.second; ++it) {
    if (it->value() != cl.first->value()) {
      return Refusal{400, "conflicting Content-Length values"};
    }
  }

  auto host_count = h.count(http::field::host);
  if (host_count > 1) return Refusal{400, "too many Host headers"};
  // CONNECT names its authority in the target.
  if (host_count == 0 && h.version() >= 11 && h.method_string() != "CONNECT") {
    return Refusal{400, "missing required Host header"};
  }
  return std::nullopt;
}

}  // namespace httpserver::detail
