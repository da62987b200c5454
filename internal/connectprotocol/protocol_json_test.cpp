// The JSON form of devices and peer lists: the member names, the one text
// form, and the lenient and strict readings that give a list back.
#include "internal/connectprotocol/protocol_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace connectprotocol {
namespace {

// Encode writes each member even when its value is empty or false, in the order of the field
// table, so a default Device has this exact text.
constexpr char kEmptyDevice[] =
    R"({"id":"","name":"","site_id":"","site_name":"","enterprise_id":"",)"
    R"("enterprise_name":"","public_key":"","awg_public_key":"","address":"",)"
    R"("exchange":"","revoked":false})";

Device WithID(std::string id) {
  Device d;
  d.ID = std::move(id);
  return d;
}

TEST(Encode, ListForms) {
  EXPECT_EQ(Encode(PeerList::Absent()), "null");
  EXPECT_EQ(Encode(PeerList{}), "[]");
  EXPECT_EQ(Encode(PeerList{{Device{}}}),
            std::string("[") + kEmptyDevice + "]");

  // The values go in by position, so they depend on the field order of Device. The ten texts all
  // differ, so two swapped names in the member table would show.
  Device d{"id1", "n",   "s",          "sn",         "e", "en",
           "pk",  "awg", "10.240.0.2", "10.240.0.1", true};
  EXPECT_EQ(Encode(PeerList{{d, Device{}}}),
            R"([{"id":"id1","name":"n","site_id":"s","site_name":"sn",)"
            R"("enterprise_id":"e","enterprise_name":"en","public_key":"pk",)"
            R"("awg_public_key":"awg","address":"10.240.0.2",)"
            R"("exchange":"10.240.0.1","revoked":true},)" +
                std::string(kEmptyDevice) + "]");
}

TEST(DecodeLenient, PeerListAccepted) {
  struct Case {
    std::string in;
    std::string encoded;  // Encode of the result
  };
  // Both a null element and an empty object must give this one default device.
  const std::string one = std::string("[") + kEmptyDevice + "]";
  auto with_id = [](std::string id) {
    return Encode(PeerList{{WithID(std::move(id))}});
  };
  // The decoded value begins with a newline, written as an escape in the input, so the long plain
  // run after an escape must arrive whole.
  std::string long_text = "\n" + std::string(10000, 'a');
  // Member names match in any letter case and the last value wins, so "ID":"a" then "Id":"b" gives
  // b. A null leaves the earlier value, so "a" then null stays a. Each invalid UTF-8 byte here
  // becomes its own U+FFFD: three bytes, three marks.
  for (const auto& c : std::vector<Case>{
           {"null", "null"},
           {" \t\r\nnull\n", "null"},
           {"[]", "[]"},
           {"  [ ]  \n", "[]"},
           {one, one},
           {"[null]", one},
           {"[{}]", one},
           {R"([{"ID":"a","Id":"b"}])", with_id("b")},
           {R"([{"Id":"b","id":"a"}])", with_id("a")},
           {R"([{"id":"a","id":null}])", with_id("a")},
           {R"([{"i\u0064":"x"}])", with_id("x")},
           {R"([{"extra":{"x":[1,2.5e300,{"y":null}],"id":7},"id":"a"}])",
            with_id("a")},
           {R"([{"id":"a\u0000b"}])", with_id(std::string("a\0b", 3))},
           {R"([{"id":"\ud83d\ude00"}])", with_id("😀")},
           {"[{\"id\":\"\xff\xe2\x82\"}]", with_id("\uFFFD\uFFFD\uFFFD")},
           // Escaped surrogates that are not half of a valid pair.
           {R"([{"id":"\ud800"}])", with_id("\uFFFD")},
           {R"([{"id":"x\uDC00y"}])", with_id("x\uFFFDy")},
           {R"([{"id":"\ud800\u0041"}])", with_id("\uFFFDA")},
           {R"([{"id":"\ud800\ud800\udc00"}])", with_id("\uFFFD\U00010000")},
           {R"([{"id":"\\\ud800\\ud800"}])", with_id("\\\uFFFD\\ud800")},
           {R"([{"id":"\n)" + std::string(10000, 'a') + "\"}]",
            with_id(long_text)},
       }) {
    // Starting with two devices shows leftovers: a reading that appended to the list would encode
    // too many elements.
    PeerList list{{Device{}, Device{}}};
    auto r = DecodeLenient(c.in, list);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(Encode(list), c.encoded) << c.in;
  }

  PeerList list;
  // As with texts, null does not reset a flag that an earlier member has set.
  ASSERT_TRUE(DecodeLenient(R"([{"revoked":true,"revoked":null}])", list));
  EXPECT_TRUE(list.devices.at(0).Revoked);

  // The value of an unknown member is skipped through 500 nested arrays, and the id after it must
  // still be read.
  std::string deep = R"([{"x":)" + std::string(500, '[') +
                     std::string(500, ']') + R"(,"id":"d"}])";
  ASSERT_TRUE(DecodeLenient(deep, list));
  EXPECT_EQ(list.devices.at(0).ID, "d");
}

// Covers empty input, text after the list, unfinished lists, values of the wrong kind and a raw
// control byte inside a text.
TEST(DecodeLenient, PeerListRefusedLeavesListUntouched) {
  for (const std::string in : {
           "",
           "   \n",
           "[] x",
           "[]]",
           "null null",
           "[",
           R"([{"id":"a"})",
           "{}",
           R"({"data":[]})",
           R"("x")",
           "1",
           "true",
           "[1]",
           "[[]]",
           R"(["a"])",
           R"([{"id":1}])",
           R"([{"id":true}])",
           R"([{"id":{}}])",
           R"([{"id":[]}])",
           R"([{"revoked":"true"}])",
           R"([{"revoked":0}])",
           R"([{"revoked":{}}])",
           "[{\"id\":\"a\x01\"}]",
           R"([{"id":"a"}] [)",
       }) {
    // DecodeLenient fills a staged list and moves it over only on success. The kept device would
    // be lost if a failed reading wrote to the target directly.
    PeerList list{{WithID("kept")}};
    const PeerList before = list;
    EXPECT_FALSE(DecodeLenient(in, list)) << in;
    EXPECT_EQ(list, before) << in;
  }
}

TEST(DecodeHubAnswer, Accepted) {
  struct Case {
    std::string body;
    std::string encoded;
  };
  const std::string one = std::string("[") + kEmptyDevice + "]";
  PeerList b{{WithID("b")}};
  auto with_name = [](std::string name) {
    Device d;
    d.Name = std::move(name);
    return Encode(PeerList{{d}});
  };
  // Only the first document counts, so bytes after it are ignored, where the lenient reading
  // refuses "[] x". A repeated data replaces the earlier one: a then b gives b alone, and a then
  // null gives an absent list.
  for (const auto& c : std::vector<Case>{
           {"null", "null"},
           {"{}", "null"},
           {R"({"data":null})", "null"},
           {R"( {"data":[]} )", "[]"},
           {R"({"Data":[]})", "[]"},
           {R"({"data":[null]})", one},
           {R"({"data":[{"ID":"b","REVOKED":null}]})", Encode(b)},
           {R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})", Encode(b)},
           {R"({"data":[{"id":"a"}],"data":null})", "null"},
           {R"({"data":[]} trailing bytes are not examined)", "[]"},
           {R"({"data":[]}{)", "[]"},
           {R"(null])", "null"},
           {R"({"data":[{"name":"\udfff"}]})", with_name("\uFFFD")},
       }) {
    auto r = DecodeHubAnswer(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().text();
    EXPECT_EQ(Encode(*r), c.encoded) << c.body;
  }
}

// Unknown members are errors here, even with a null value, both beside data and inside a device. A
// bare list is refused too, though a bare null is accepted.
TEST(DecodeHubAnswer, Refused) {
  for (const std::string body : {
           "",
           "  \n",
           "nul",
           R"({"data":[)",
           R"({"data":[],"extra":1})",
           R"({"extra":null})",
           R"({"data":[{"id":"a","x":null}]})",
           R"({"data":{}})",
           R"({"data":"x"})",
           R"({"data":1})",
           R"({"data":true})",
           "[]",
           R"("x")",
           "1",
           "true",
           R"({"data":[1]})",
           R"({"data":["a"]})",
           R"({"data":[[]]})",
           R"({"data":[{"id":1}]})",
           R"({"data":[{"id":{}}]})",
           R"({"data":[{"revoked":"x"}]})",
       }) {
    EXPECT_FALSE(DecodeHubAnswer(body)) << body;
  }
}

TEST(RoundTrip, EncodedListsReadBack) {
  // The quote must be escaped in JSON, and the other special characters are ones a writer may
  // escape. Whichever form is written, the same text must come back.
  Device d{"id\"<>&", "ä\u2028", "", "", "", "", "", "", "", "", true};
  for (const PeerList& l :
       {PeerList{}, PeerList{{Device{}}}, PeerList{{d, WithID("x")}}}) {
    PeerList back{{WithID("junk")}};
    ASSERT_TRUE(DecodeLenient(Encode(l), back));
    EXPECT_EQ(back, l);
    // The strict reading refuses unknown members, so this also proves that the names Encode writes
    // are ones it knows.
    auto hub = DecodeHubAnswer(R"({"data":)" + Encode(l) + "}");
    ASSERT_TRUE(hub);
    EXPECT_EQ(*hub, l);
  }
}

}  // namespace
}  // namespace connectprotocol
