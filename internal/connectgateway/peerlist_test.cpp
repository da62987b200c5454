// The key check, the list-wide checks and the sort by id of a
// synchronisation pass.
#include "internal/connectgateway/peerlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internal/connectprotocol/protocol_json.h"
#include "internal/testing/devices.h"

namespace connectgateway {
namespace {

using connectprotocol::Device;
using connectprotocol::PeerList;
using testing_support::kKeys;
using testing_support::MakeDevice;

TEST(ValidKey, AcceptsExactlyPaddedBase64Of32Bytes) {
  struct Case {
    std::string key;
    bool valid;
  };
  // The cases cut from this key replace as many characters as they insert, so the length stays 44
  // and the rejection must come from the alphabet check, not the size check.
  const std::string k = kKeys[0];
  for (const auto& c : std::vector<Case>{
           {kKeys[0], true},
           {kKeys[3], true},
           {std::string(43, 'A') + "=", true},
           {std::string(43, '/') + "=", true},
           {std::string(43, '+') + "=", true},
           // Unused low bits of the last letter set: decodes to 32 bytes.
           {std::string(43, 'x') + "=", true},
           {"", false},
           {"=", false},
           {std::string(43, 'A'), false},          // unpadded
           {std::string(42, 'A') + "==", false},   // 31 bytes
           {std::string(44, 'A'), false},          // 33 bytes
           {std::string(43, 'A') + "==", false},   // extra padding
           {std::string(43, 'A') + "=\n", false},  // trailing line feed
           {k.substr(0, 20) + "\n" + k.substr(21), false},
           {k.substr(0, 20) + "\r\n" + k.substr(22), false},
           {k.substr(0, 20) + " " + k.substr(21), false},
           {std::string(42, 'A') + "-=", false},  // URL-safe alphabet
           {std::string(42, 'A') + "_=", false},
           {std::string(21, 'A') + "=" + std::string(21, 'A') + "=", false},
           {std::string(40, 'A') + "====", false},
           {std::string(42, 'A') + "\xc3=", false},
           {std::string(43, 'A') + '\0', false},
       }) {
    // The brackets make a trailing space or line feed in a failing key visible.
    EXPECT_EQ(validKey(c.key), c.valid) << "[" << c.key << "]";
  }
}

// Each refused list differs from an acceptable one in the point its name gives, so a check that
// went missing would show up as a failure of its own case.
TEST(CheckDevices, JudgesTheListWhole) {
  const Device a = MakeDevice("a", kKeys[1], "10.240.0.2");
  const Device b = MakeDevice("b", kKeys[2], "172.30.0.2");
  const Device c = MakeDevice("c", kKeys[3], "192.168.255.255");
  // Takes the device by value, so a case edits its own copy and a, b and c stay valid for the
  // cases after it.
  auto with = [](Device d, auto change) {
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<Device> devices;
    bool ok;
  };
  // Equal ids pass because checkDevices looks for duplicates among addresses and keys, and asks of
  // an id just that it is not empty.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      // The same place in two pools (a and b) is two addresses; c is the
      // last address of the last pool.
      {"one per pool", {a, b, c}, true},
      {"equal ids", {a, with(b, [](Device& d) { d.ID = "a"; })}, true},
      {"address twice",
       {a, with(b,
                [](Device& d) {
                  // The exchange has to move to the new pool along with the address; otherwise the
                  // device would be refused for a mismatched exchange and the duplicate address
                  // would never be reached.
                  d.Address = "10.240.0.2";
                  d.Exchange = "10.240.0.1";
                })},
       false},
      {"key twice",
       {a, b, with(c, [](Device& d) { d.AWGPublicKey = kKeys[1]; })},
       false},
      {"revoked", {a, with(b, [](Device& d) { d.Revoked = true; })}, false},
      {"no id", {a, with(b, [](Device& d) { d.ID.clear(); })}, false},
      {"pool base",
       {with(a, [](Device& d) { d.Address = "10.240.0.0"; })},
       false},
      {"pool gateway",
       {with(a, [](Device& d) { d.Address = "10.240.0.1"; })},
       false},
      {"outside the pools",
       {with(a, [](Device& d) { d.Address = "10.241.0.2"; })},
       false},
      {"leading zero",
       {with(a, [](Device& d) { d.Address = "10.240.0.02"; })},
       false},
      {"mapped form",
       {with(a, [](Device& d) { d.Address = "::ffff:10.240.0.2"; })},
       false},
      {"other pool's exchange",
       {with(a, [](Device& d) { d.Exchange = "172.30.0.1"; })},
       false},
      {"bad key",
       {with(a, [](Device& d) { d.AWGPublicKey.pop_back(); })},
       false},
  };
  // Here c is the case and hides the device c declared above.
  for (const Case& c : cases) {
    auto r = checkDevices(PeerList{c.devices});
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // An error exists only in a failed result, so its text is read under this guard.
    if (!r) {
      EXPECT_EQ(r.error().text(), "CONNECT_PEER_LIST_INVALID") << c.name;
    }
  }
}

TEST(CheckDevices, FindsADuplicateKeyAmongManyDevices) {
  // Enough devices that the key table probes past occupied slots.
  PeerList list;
  for (int i = 0; i < 3000; ++i) {
    std::string key(43, 'A');
    // Writes i in base 64, lowest digit first, over the first four letters, which makes the keys
    // distinct. For i = 1234 the digits are 18, 19, 0, 0 and the key starts "STAA".
    for (int k = 0, v = i; k < 4; ++k, v /= 64) {
      key[k] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
              [v % 64];
    }
    // Starting at 2 skips the pool's base and gateway addresses. The last device, i = 2999, has
    // host 3001 and so the address 10.240.11.185.
    const int host = i + 2;
    list.devices.push_back(MakeDevice("d" + std::to_string(i), key + "=",
                                      "10.240." + std::to_string(host / 256) +
                                          "." + std::to_string(host % 256)));
  }
  // Accepting the list first shows that the later refusal comes from the one key changed below.
  EXPECT_TRUE(checkDevices(list));
  // Only the key is copied; the last device keeps its own address, so the address check cannot be
  // what refuses the list.
  list.devices.back().AWGPublicKey = list.devices[1234].AWGPublicKey;
  EXPECT_FALSE(checkDevices(list));
}

// The sort must give what a stable sort on the whole id texts gives.
void ExpectSortedLikeReference(const std::vector<std::string>& ids) {
  std::vector<Device> devices;
  for (size_t i = 0; i < ids.size(); ++i) {
    Device d;
    d.ID = ids[i];
    d.Name = std::to_string(i);  // tells equal ids apart
    devices.push_back(std::move(d));
  }
  // Copied before sortByID runs, so both sorts start from the same input order.
  std::vector<Device> want = devices;
  std::stable_sort(
      want.begin(), want.end(),
      [](const Device& a, const Device& b) { return a.ID < b.ID; });
  sortByID(devices);
  // Stops here on a size mismatch, since the loop below indexes both lists by the same range.
  ASSERT_EQ(devices.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Compares whole devices, so two equal ids in swapped places are caught by their names, as is
    // a record damaged while being moved.
    EXPECT_EQ(devices[i], want[i]) << "at " << i;
  }
}

TEST(SortByID, OrdersBytesWithPrefixesFirstAndKeepsEqualIdsInOrder) {
  using namespace std::string_literals;
  // The "device-00" ids agree in their first eight bytes, so the whole texts decide. "a" and "a"
  // followed by zero bytes also get the same zero-padded prefix and need that fallback. The s
  // suffix keeps the embedded zeros, at which a plain literal would end.
  ExpectSortedLikeReference({
      "device-0010", "device-0009", "device-001",
      "device-00",  // past 8 bytes
      "b",           "ab",          "a",
      "abcdefgh",    "abcdefg",     "abcdefghi",           // prefixes
      "\xff",        "z",           "\x80z",               // high bytes
      "a\0"s,        "a\0b"s,       "a\0\0\0\0\0\0\0\0"s,  // zero bytes
      "dup",         "x",           "dup",
      "dup",  // equal ids
  });
}

TEST(SortByID, MatchesTheReferenceOnManyIdsWithLongCommonPrefixes) {
  // A fixed seed gives the same ids on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) {
    // The common text is longer than eight bytes, so the prefixes all tie and each comparison
    // falls back to the whole ids. Drawing 5000 ids from 700 values also forces repeats, which
    // tests stability.
    ids.push_back("enterprise-" + std::to_string(rng() % 700));
  }
  ExpectSortedLikeReference(ids);
  // The empty list must pass through ordering and rearranging without an element being touched.
  ExpectSortedLikeReference({});
}

TEST(EncodesTo, AgreesWithTheEncodingOfTheSortedList) {
  // The variable names run against the ids: a has id "b" and b has id "a". The list {a, b} is
  // therefore out of order, and its order is {1, 0}.
  Device a = MakeDevice("b", kKeys[1], "10.240.0.2");
  Device b = MakeDevice("a", kKeys[2], "10.240.0.3");
  b.Name = "<\"escaped\">\n\xff";  // escapes and a repaired byte
  // Covers both texts without a device, "null" for the absent list and "[]" for the empty one,
  // then one device, then two that need reordering.
  const PeerList lists[] = {PeerList::Absent(), PeerList{}, PeerList{{a}},
                            PeerList{{a, b}}};
  for (const PeerList& list : lists) {
    // The expected text comes from a sorted copy; encodesTo gets the unsorted list with its order
    // and must agree without moving anything.
    PeerList sorted = list;
    sortByID(sorted.devices);
    const std::string text = connectprotocol::Encode(sorted);
    const auto order = orderByID(list.devices);
    EXPECT_TRUE(encodesTo(list, order, text)) << text;
    // Any other text, including one that merely begins or ends the same.
    for (const std::string& other :
         {std::string(), text + " ", text.substr(0, text.size() - 1),
          std::string("null"), std::string("[]"),
          connectprotocol::Encode(PeerList{{b, a}})}) {
      // Some candidates are the right text for some lists: "null" for the absent one, "[]" for the
      // empty one, and the encoding of {b, a} for {a, b}, which sorts to just that.
      if (other == text) continue;
      // The text with a space added fails on the final length check, and the one cut short fails
      // on the missing "]" or, for the absent list, on the comparison with "null".
      EXPECT_FALSE(encodesTo(list, order, other)) << text << " / " << other;
    }
  }
}

}  // namespace
}  // namespace connectgateway
