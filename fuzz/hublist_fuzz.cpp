// libFuzzer target for the hub's peer-list answer as a synchronisation pass
// reads it: strict decoding, validation of every device, the sort by id and
// the JSON text that becomes the fingerprint and peers.json.
//
// Properties checked: the sort by id orders any decoded list as a stable
// sort does; an accepted list has distinct addresses and keys and maps
// every device's address to its id; its JSON text reads back (leniently, as
// LastPeers reads peers.json, and strictly inside a hub answer) to the same
// list, which validates again to the same allowed-peer set and encodes to
// the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/connectgateway/gateway.h"
#include "internal/connectgateway/peerlist.h"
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

  // The pass's sort by id, valid list or not, against the library's stable
  // sort on the same comparison.
  std::vector<connectprotocol::Device> sorted = list->devices;
  connectgateway::sortByID(sorted);
  std::vector<connectprotocol::Device> expected = list->devices;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.ID < b.ID; });
  FUZZ_CHECK(sorted == expected);

  auto peers = connectgateway::detail::validatePeers(*list);
  if (!peers) return 0;

  // Every device is admitted under its address; no two share an address
  // or a key.
  const PeerMap& set = **peers;
  FUZZ_CHECK(set.size() == list->devices.size());
  std::set<std::string_view> keys;
  for (const auto& d : list->devices) {
    FUZZ_CHECK(keys.insert(d.AWGPublicKey).second);
    FUZZ_CHECK(!d.Revoked && !d.ID.empty() &&
               connectgateway::validKey(d.AWGPublicKey));
    auto it = set.find(d.Address);
    FUZZ_CHECK(it != set.end() && it->second == d.ID);
  }

  list->devices = std::move(sorted);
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
