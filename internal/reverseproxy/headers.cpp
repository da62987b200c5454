/*
 * Strips the fields meant for a single connection; the names that Connection lists are read first,
 * because the fixed pass erases Connection itself and the list with it.
 */
#include "internal/reverseproxy/headers.h"

#include "internal/httpfields/fields.h"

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

}  // namespace

void RemoveHopByHop(http::fields& h) {
  for (const auto& name : httpfields::Tokens(h, http::field::connection)) {
    h.erase(name);
  }
  for (auto name : kHopByHop) h.erase(name);
}

}  // namespace reverseproxy
