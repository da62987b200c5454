// libFuzzer target for the hub's peer-list answer as a synchronisation pass
// reads it: strict decoding, validation of every device, the sort by id and
// the JSON text that becomes the fingerprint and peers.json.
//
// Properties checked: the sort by id orders any decoded list as a stable
// sort does; a list that passes checkDevices (the pass's own check) has
// distinct addresses, so its allowed-peer set maps every device's address
// to that device's id, and distinct keys, and every device has an id and a
// valid key and is not revoked; its JSON text reads back (leniently, as
// LastPeers reads peers.json, and strictly inside a hub answer) to the same
// list, which passes the check again and encodes to the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/connectgateway/peerlist.h"
#include "internal/connectprotocol/protocol_json.h"

namespace {

using connectprotocol::PeerList;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto list = connectprotocol::DecodeHubAnswer(text);
  if (!list) return 0;

  // The pass's sort by id, valid list or not, against the library's stable
  // sort on the same comparison.
  std::vector<connectprotocol::Device> sorted = list->devices;
  connectgateway::sortByID(sorted);
  std::vector<connectprotocol::Device> expected = list->devices;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.ID < b.ID; });
  FUZZ_CHECK(sorted == expected);

  if (!connectgateway::checkDevices(*list)) return 0;

  // No two devices share an address (so each is admitted under its own)
  // or a key.
  std::set<std::string_view> addresses;
  std::set<std::string_view> keys;
  for (const auto& d : list->devices) {
    FUZZ_CHECK(addresses.insert(d.Address).second);
    FUZZ_CHECK(keys.insert(d.AWGPublicKey).second);
    FUZZ_CHECK(!d.Revoked && !d.ID.empty() &&
               connectgateway::validKey(d.AWGPublicKey));
  }

  list->devices = std::move(sorted);
  const std::string canonical = connectprotocol::Encode(*list);

  // peers.json as LastPeers reads it back.
  PeerList stored;
  FUZZ_CHECK(connectprotocol::DecodeLenient(canonical, stored).has_value());
  FUZZ_CHECK(stored.devices == list->devices);
  FUZZ_CHECK(connectprotocol::Encode(stored) == canonical);

  // The same text as the hub's answer: an unchanged list that passes the
  // check again.
  auto again = connectprotocol::DecodeHubAnswer("{\"data\":" + canonical + "}");
  FUZZ_CHECK(again.has_value() && again->devices == list->devices &&
             again->absent == list->absent);
  FUZZ_CHECK(connectgateway::checkDevices(*again).has_value());
  return 0;
}
