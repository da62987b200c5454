// Comma-separated list fields (Connection, TE, Trailer, ...): the one rule
// by which every part of the service reads them. An item is what lies
// between commas, trimmed of spaces and tabs; empty items are skipped;
// every line of a repeated field counts. Pure functions.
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

}  // namespace httpfields

#endif  // VELNOR_INTERNAL_HTTPFIELDS_FIELDS_H_
