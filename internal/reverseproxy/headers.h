// Header rules shared by both directions of the proxy. Pure functions.
#ifndef VELNOR_INTERNAL_REVERSEPROXY_HEADERS_H_
#define VELNOR_INTERNAL_REVERSEPROXY_HEADERS_H_

#include <boost/beast/http/fields.hpp>

namespace reverseproxy {

namespace http = boost::beast::http;

// Removes the hop-by-hop headers: every name listed in a Connection value
// (comma-separated, trimmed of spaces and tabs, empty names skipped), then
// Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding and Upgrade; all
// without regard to letter case.
void RemoveHopByHop(http::fields& h);

}  // namespace reverseproxy

#endif  // VELNOR_INTERNAL_REVERSEPROXY_HEADERS_H_
