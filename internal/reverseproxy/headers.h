// Header rules shared by both directions of the proxy. Pure functions.
#ifndef VELNOR_INTERNAL_REVERSEPROXY_HEADERS_H_
#define VELNOR_INTERNAL_REVERSEPROXY_HEADERS_H_

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace reverseproxy {

namespace http = boost::beast::http;

// Removes the hop-by-hop headers: every name listed in a Connection value
// (comma-separated, trimmed of spaces and tabs, empty names skipped), then
// Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding and Upgrade; all
// without regard to letter case.
void RemoveHopByHop(http::fields& h);

// True when some value of header `name` lists `token` (comma-separated,
// trimmed of spaces and tabs, compared without regard to letter case).
bool HasToken(const http::fields& h, http::field name, std::string_view token);

// The items listed in all values of header `name`, trimmed, empty ones
// skipped, in order.
std::vector<std::string> Tokens(const http::fields& h, http::field name);

}  // namespace reverseproxy

#endif  // VELNOR_INTERNAL_REVERSEPROXY_HEADERS_H_
