/*
 * Splits comma-separated field values with one shared helper, which hands each trimmed, non-empty
 * item to a callback. The token search and the token list both run it over the lines equal_range
 * finds for a field, and the hop-by-hop removal builds on that list to edit the caller's fields in
 * place.
 */
#include "internal/httpfields/fields.h"

#include <boost/beast/core/string.hpp>

namespace httpfields {
namespace {

// Calls fn for each item of one field value.
template <class Fn>
void ForEachItem(std::string_view value, Fn fn) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
      s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
      s.remove_suffix(1);
    }
    return s;
  };
  while (true) {
    size_t comma = value.find(',');
    // Without a comma, substr takes the rest of the value, so the last item is handled before the
    // return.
    std::string_view item = trim(value.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool HasToken(const http::fields& h, http::field name, std::string_view token) {
  bool found = false;
  auto [first, last] = h.equal_range(name);
  for (auto it = first; it != last && !found; ++it) {
    ForEachItem(it->value(), [&](std::string_view item) {
      if (boost::beast::iequals(item, token)) found = true;
    });
  }
  return found;
}

std::vector<std::string> Tokens(const http::fields& h, http::field name) {
  std::vector<std::string> out;
  auto [first, last] = h.equal_range(name);
  for (auto it = first; it != last; ++it) {
    ForEachItem(it->value(),
                [&](std::string_view item) { out.emplace_back(item); });
  }
  return out;
}

void RemoveHopByHop(http::fields& h) {
  static constexpr std::string_view kHopByHop[] = {
      "Connection",          "Proxy-Connection", "Keep-Alive",
      "Proxy-Authenticate",  "Proxy-Authorization", "Te",
      "Trailer",             "Transfer-Encoding",  "Upgrade",
  };
  // Connection must be read before the second loop erases it. Tokens returns copies, which stay
  // valid even if Connection lists itself.
  for (const auto& name : Tokens(h, http::field::connection)) h.erase(name);
  for (auto name : kHopByHop) h.erase(name);
}

}  // namespace httpfields
