// libFuzzer target for the route inventory (the JSON output of the route
// listing) as staleRoutes decodes it, against a fixed list of two devices.
//
// Properties checked: a decoded inventory yields only "/32" destinations
// inside a pool that are neither a pool's gateway address nor a listed
// device's address, each one a destination of the inventory as written or
// with "/32" added; a failure is always "CONNECT_ROUTE_INVENTORY_INVALID".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/connectgateway/runtime.h"
#include "internal/netaddr/netaddr.h"

namespace {

const connectprotocol::PeerList& Devices() {
  static const connectprotocol::PeerList list = [] {
    connectprotocol::PeerList l;
    l.devices.resize(2);
    l.devices[0].ID = "a";
    l.devices[0].Address = "10.240.0.5";
    l.devices[1].ID = "b";
    l.devices[1].Address = "192.168.240.9";
    return l;
  }();
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto stale = connectgateway::staleRoutes(body, Devices());
  if (!stale) {
    FUZZ_CHECK(stale.error().text() == "CONNECT_ROUTE_INVENTORY_INVALID");
    return 0;
  }
  for (const std::string& dst : *stale) {
    FUZZ_CHECK(dst.ends_with("/32"));
    std::string_view host(dst.data(), dst.size() - 3);
    FUZZ_CHECK(host != "10.240.0.5" && host != "192.168.240.9");
    // The inventory named it, with or without its prefix length.
    FUZZ_CHECK(body.find(host) != std::string_view::npos ||
               body.find('\\') != std::string_view::npos);
    auto prefix = netaddr::ParsePrefix(dst);
    FUZZ_CHECK(prefix.has_value() && prefix->bits == 32);
    const connectprotocol::Pool* pool = connectprotocol::PoolOf(prefix->addr);
    FUZZ_CHECK(pool != nullptr && prefix->addr != pool->gateway);
  }
  return 0;
}
