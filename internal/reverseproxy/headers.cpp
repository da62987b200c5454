#include "internal/reverseproxy/headers.h"

#include <boost/beast/core/string.hpp>

namespace reverseproxy {
namespace {

constexpr std::string_view kHopByHop[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Calls fn for each non-empty, trimmed, comma-separated item of `value`.
template <class Fn>
void ForEachToken(std::string_view value, Fn fn) {
  while (true) {
    size_t comma = value.find(',');
    std::string_view item = Trim(value.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

void RemoveHopByHop(http::fields& h) {
  std::vector<std::string> listed;
  auto [first, last] = h.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    ForEachToken(it->value(),
                 [&](std::string_view name) { listed.emplace_back(name); });
  }
  for (const auto& name : listed) h.erase(name);
  for (auto name : kHopByHop) h.erase(name);
}

bool HasToken(const http::fields& h, http::field name, std::string_view token) {
  bool found = false;
  auto [first, last] = h.equal_range(name);
  for (auto it = first; it != last && !found; ++it) {
    ForEachToken(it->value(), [&](std::string_view item) {
      if (boost::beast::iequals(item, token)) found = true;
    });
  }
  return found;
}

std::vector<std::string> Tokens(const http::fields& h, http::field name) {
  std::vector<std::string> out;
  auto [first, last] = h.equal_range(name);
  for (auto it = first; it != last; ++it) {
    ForEachToken(it->value(),
                 [&](std::string_view item) { out.emplace_back(item); });
  }
  return out;
}

}  // namespace reverseproxy
