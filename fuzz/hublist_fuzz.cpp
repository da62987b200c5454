// libFuzzer target for the hub's peer-list answer as a synchronisation pass
// reads it: strict decoding, validation of every device, the sort by id and
// the JSON text that becomes the fingerprint and peers.json.
//
// Properties checked: an accepted list maps every device's address to its
// id; its JSON text reads back (leniently, as LastPeers reads peers.json,
// and strictly inside a hub answer) to the same list, which validates again
// to the same allowed-peer set and encodes to the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/check.h"
#include "internal/connectgateway/gateway.h"
#include "internal/connectgateway/runtime.h"
#include "internal/jsonmap/jsonmap.h"

namespace {

using connectgateway::PeerMap;
using connectprotocol::PeerList;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto list = jsonmap::DecodeHubAnswer(text);
  if (!list) return 0;
  auto peers = connectgateway::detail::validatePeers(*list);
  if (!peers) return 0;

  // Every device is admitted under its address, and no two share one.
  const PeerMap& set = **peers;
  FUZZ_CHECK(set.size() == list->devices.size());
  for (const auto& d : list->devices) {
    FUZZ_CHECK(!d.Revoked && !d.ID.empty() &&
               connectgateway::validKey(d.AWGPublicKey));
    auto it = set.find(d.Address);
    FUZZ_CHECK(it != set.end() && it->second == d.ID);
  }

  std::stable_sort(list->devices.begin(), list->devices.end(),
                   [](const auto& a, const auto& b) { return a.ID < b.ID; });
  const std::string canonical = jsonmap::Encode(*list);

  // peers.json as LastPeers reads it back.
  PeerList stored;
  FUZZ_CHECK(jsonmap::DecodeLenient(canonical, stored).has_value());
  FUZZ_CHECK(stored.devices == list->devices);
  FUZZ_CHECK(jsonmap::Encode(stored) == canonical);

  // The same text as the hub's answer: an unchanged list, the same set.
  auto again = jsonmap::DecodeHubAnswer("{\"data\":" + canonical + "}");
  FUZZ_CHECK(again.has_value() && again->devices == list->devices &&
             again->absent == list->absent);
  auto peers_again = connectgateway::detail::validatePeers(*again);
  FUZZ_CHECK(peers_again.has_value() && **peers_again == set);
  return 0;
}
