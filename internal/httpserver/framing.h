// The framing rules a request header must meet before its request is
// served. Beast's parser lets through shapes that two parsers could read
// differently (a Transfer-Encoding it ignores, a length beside chunks, folded
// lines); a request that leaves any doubt about where it ends is refused.
#ifndef VELNOR_INTERNAL_HTTPSERVER_FRAMING_H_
#define VELNOR_INTERNAL_HTTPSERVER_FRAMING_H_

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace httpserver::detail {

namespace http = boost::beast::http;

struct Refusal {
  unsigned status;     // 400
  std::string reason;  // for the reply's body ("missing required Host header")
};

// Checks a header that Beast parsed. `raw` is the header as received, from
// the request line through the blank line. Returns nullopt when the request
// may be served.
std::optional<Refusal> CheckFraming(std::string_view raw,
                                    const http::request_header<>& header);

}  // namespace httpserver::detail

#endif  // VELNOR_INTERNAL_HTTPSERVER_FRAMING_H_
