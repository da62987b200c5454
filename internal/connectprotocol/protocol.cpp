/*
 * Parses the three pool texts once, on first use, and finds the pool that holds an address by
 * trying each prefix in turn.
 */
#include "internal/connectprotocol/protocol.h"

namespace connectprotocol {

const std::array<Pool, 3>& ParsedPools() {
  static const std::array<Pool, 3> pools = [] {
    std::array<Pool, 3> out;
    for (size_t i = 0; i < Pools.size(); ++i) {
      auto prefix = netaddr::ParsePrefix(Pools[i]);  // the texts always parse
      out[i].prefix = *prefix;
      out[i].base = prefix->addr;
      out[i].gateway = netaddr::Next(prefix->addr);
      out[i].gateway_text = netaddr::ToString(out[i].gateway);
    }
    return out;
  }();
  return pools;
}

const Pool* PoolOf(const netaddr::Addr& a) {
  for (const auto& p : ParsedPools()) {
    // The result points into the static array, so a caller must not delete it.
    if (netaddr::Contains(p.prefix, a)) return &p;
  }
  return nullptr;
}

}  // namespace connectprotocol
