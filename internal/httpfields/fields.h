// Comma-separated list fields (Connection, TE, Trailer, ...): the one rule
// by which every part of the service reads them. An item is what lies
// between commas, trimmed of spaces and tabs; empty items are skipped;
// every line of a repeated field counts. And the hop-by-hop fields, which
// the service drops between the peer and the hub. Pure functions.
#ifndef VELNOR_INTERNAL_HTTPFIELDS_FIELDS_H_
#define VELNOR_INTERNAL_HTTPFIELDS_FIELDS_H_

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace httpfields {

namespace http = boost::beast::http;

// True when some line of field `name` lists `token` as a whole item,
// compared without regard to letter case.
bool HasToken(const http::fields& h, http::field name, std::string_view token);

// The items of every line of field `name`, in order.
std::vector<std::string> Tokens(const http::fields& h, http::field name);

// Removes the hop-by-hop fields, which belong to one connection and never
// travel on past a proxy, in either direction: every name listed in a
// Connection value, then Connection, Proxy-Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding
// and Upgrade; all without regard to letter case.
void RemoveHopByHop(http::fields& h);

}  // namespace httpfields

#endif  // VELNOR_INTERNAL_HTTPFIELDS_FIELDS_H_
