// Render, staleRoutes and LastPeers: no program is started here.
#include "internal/connectgateway/runtime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "internal/connectprotocol/protocol_json.h"
#include "internal/testing/devices.h"
#include "internal/testing/standin.h"

namespace connectgateway {
namespace {

using connectprotocol::PeerList;
using testing_support::kKeys;
using testing_support::MakeDevice;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::WriteStandIn;

// A copy of the settings independent of kInterfaceSettings: changing a setting there fails these
// tests until the text here is changed too. The private key is kKeys[0], so it matches only what
// was rendered with that key.
const std::string kInterfaceSection =
    "[Interface]\n"
    "PrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
    "ListenPort = 20580\n"
    "Jc = 5\n"
    "Jmin = 500\n"
    "Jmax = 1000\n"
    "S1 = 15\n"
    "S2 = 18\n"
    "S3 = 20\n"
    "S4 = 25\n"
    "H1 = 123456-123500\n"
    "H2 = 67543-67550\n"
    "H3 = 123123-123200\n"
    "H4 = 32345-32350\n";

// An absent list and an empty one both give the interface section alone. That text is still a
// complete configuration, which is how a list without devices removes the peers from the tunnel.
TEST(Render, ExactText) {
  auto empty = Render(kKeys[0], PeerList{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, kInterfaceSection);
  auto absent = Render(kKeys[0], PeerList::Absent());
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, kInterfaceSection);

  // List order is kept, not sorted; the address is copied as given.
  PeerList two{{MakeDevice("b", kKeys[2], "172.30.4.5"),
                MakeDevice("a", kKeys[1], "10.240.0.9")}};
  auto text = Render(kKeys[0], two);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            kInterfaceSection +
                "\n"
                "[Peer]\n"
                "PublicKey = UFFSU1RVVldYWVpbXF1eX2BhYmNkZWZnaGlqa2xtbm8=\n"
                "AllowedIPs = 172.30.4.5/32\n"
                "\n"
                "[Peer]\n"
                "PublicKey = KCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkc=\n"
                "AllowedIPs = 10.240.0.9/32\n");
  EXPECT_EQ(Render(kKeys[0], two), text) << "same input, same bytes";
}

// The private key is judged before the devices, and a bad device key gives no partial text. In
// "private key checked before devices" both keys are bad and the code is that of the private key.
TEST(Render, RefusesTheFirstBadKey) {
  struct Case {
    std::string name;
    std::string private_key;
    PeerList devices;
    std::string code;
  };
  // Both texts have 44 characters, which is 11 groups of 3 bytes, or 33. The two padding
  // characters take away 2, giving 31, and the text without padding gives all 33; a valid key has
  // 32.
  const std::string k31 = std::string(42, 'A') + "==";
  const std::string k33 = std::string(44, 'A');
  for (const auto& c : std::vector<Case>{
           {"31-byte private key", k31, {}, "CONNECT_GATEWAY_KEY_INVALID"},
           {"33-byte private key", k33, {}, "CONNECT_GATEWAY_KEY_INVALID"},
           {"private key not base64",
            "not a key",
            {},
            "CONNECT_GATEWAY_KEY_INVALID"},
           {"private key checked before devices",
            k31,
            {{MakeDevice("a", "bad", "10.240.0.9")}},
            "CONNECT_GATEWAY_KEY_INVALID"},
           {"second of three",
            kKeys[0],
            {{MakeDevice("a", kKeys[1], "10.240.0.9"),
              MakeDevice("b", k33, "10.240.0.10"),
              MakeDevice("c", kKeys[2], "10.240.0.11")}},
            "CONNECT_PEER_KEY_INVALID"},
           {"empty device key",
            kKeys[0],
            {{MakeDevice("a", "", "10.240.0.9")}},
            "CONNECT_PEER_KEY_INVALID"},
       }) {
    auto r = Render(c.private_key, c.devices);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Error::Code(c.code)) << c.name;
  }
}

// Builds a listing like that of ip, with members beside "dst" that the decoder has to pass over.
// The destinations are inserted without JSON escaping, so they must not hold quotes or
// backslashes.
std::string Inventory(const std::vector<std::string>& dsts) {
  std::string out = "[";
  for (size_t i = 0; i < dsts.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"dst":")" + dsts[i] +
           R"(","dev":"vn-center","scope":"link","flags":[]})";
  }
  return out + "]";
}

TEST(StaleRoutes, RemovesOnlyPoolHostRoutesOfUnlistedDevices) {
  PeerList one{{MakeDevice("a", kKeys[1], "10.240.0.5")}};
  auto stale = staleRoutes(
      Inventory({"10.240.0.5", "10.240.0.6", "10.240.0.1", "10.240.0.0",
                 "10.240.0.0/16", "192.168.1.7", "default"}),
      one);
  ASSERT_TRUE(stale.has_value());
  // In listing order; removeStaleRoutes sorts.
  EXPECT_EQ(*stale,
            (std::vector<std::string>{"10.240.0.6/32", "10.240.0.0/32"}));

  struct Case {
    std::string dst;
    bool stale;
  };
  PeerList devices{{MakeDevice("a", kKeys[1], "10.240.0.5"),
                    MakeDevice("b", kKeys[2], "192.168.240.9")}};
  for (const auto& c : std::vector<Case>{
           {"10.240.0.6/32", true},   // written with its prefix length
           {"10.240.0.5/32", false},  // a listed device
           {"192.168.240.9", false},
           {"172.30.0.0", true},   // a pool's base address
           {"172.30.0.1", false},  // gateway addresses
           {"192.168.240.1", false},
           {"192.168.240.0", true},
           {"192.168.255.255", true},  // last address of the third pool
           {"10.240.255.255", true},
           {"192.168.239.255", false},  // outside every pool
           {"192.169.0.1", false},
           {"172.31.0.1", false},
           {"10.241.0.1", false},
           {"10.20.0.5", false},
           {"10.240.0.6/31", false},  // other prefix lengths
           {"10.240.0.6/24", false},
           {"10.240.0.006", false},  // does not parse as a prefix
           {"10.240.0.6/032", false},
           {"10.240.0.6 ", false},
           {"::ffff:10.240.0.6/128", false},
           {"::ffff:10.240.0.6", false},
           {"fe80::1", false},
           {"default", false},
           {"", false},
           {"/32", false},
       }) {
    auto r = staleRoutes(Inventory({c.dst}), devices);
    ASSERT_TRUE(r.has_value()) << c.dst;
    EXPECT_EQ(r->size(), c.stale ? 1u : 0u) << "[" << c.dst << "]";
  }
}

// Reading is lenient about members it does not need and strict about the shape: extra members of
// any type are skipped, but a "dst" that is not a text spoils the whole listing. Deleting routes
// from a half-understood listing would be worse than failing the pass.
TEST(StaleRoutes, DecodesTheListingByTheLenientRules) {
  struct Case {
    std::string body;
    bool valid;
    std::vector<std::string> stale;
  };
  const std::vector<std::string> none;
  const std::vector<std::string> nine{"10.240.0.9/32"};
  // Names that differ only in case are one member, and a later occurrence replaces an earlier one:
  // .8 followed by .9 gives .9. A later null leaves the earlier value as it was, whereas a later
  // number is an error even though a good text came before it. A null element or a missing "dst"
  // gives an empty destination, which is valid input but not stale.
  for (const auto& c : std::vector<Case>{
           {"null", true, none},
           {"[]", true, none},
           {" \n[]\n\t ", true, none},
           {"[null]", true, none},
           {"[{}]", true, none},
           {R"([{"dst":null}])", true, none},
           {R"([{"dst":"10.240.0.9"}])", true, nine},
           {R"([{"DST":"10.240.0.9"}])", true, nine},
           {R"([{"Dst":"10.240.0.9"}])", true, nine},
           {R"([{"dst":"10.240.0.\u0039"}])", true, nine},
           {R"([null,{"dst":"10.240.0.9","gateway":5,"metric":100,)"
            R"("flags":["onlink"],"nexthops":[{"dev":"x","weight":[1,{}]}]}])",
            true, nine},
           // The last occurrence wins, in document order.
           {R"([{"dst":"10.240.0.8","DST":"10.240.0.9"}])", true, nine},
           {R"([{"dst":"10.240.0.9","dst":null}])", true, nine},
           {R"([{"dst":"10.240.0.9"},{"dst":"10.240.0.10"}])",
            true,
            {"10.240.0.9/32", "10.240.0.10/32"}},
           {R"([{"dst":5}])", false, none},
           {R"([{"dst":true}])", false, none},
           {R"([{"dst":["10.240.0.9"]}])", false, none},
           {R"([{"dst":{"a":1}}])", false, none},
           {R"([{"dst":"10.240.0.9","DST":5}])", false, none},
           {R"([{"dst":"10.240.0.9"}] x)", false, none},
           {R"([{"dst":"10.240.0.9"}][])", false, none},
           {R"({"dst":"10.240.0.9"})", false, none},
           {R"("10.240.0.9")", false, none},
           {"5", false, none},
           {"true", false, none},
           {R"(["10.240.0.9"])", false, none},
           {"[5]", false, none},
           {"[[]]", false, none},
           {"[{]", false, none},
           {"", false, none},
           {" ", false, none},
           {"Error: Device \"vn-center\" does not exist.", false, none},
       }) {
    // With no devices listed, a pool address that is not a gateway is stale, so the result shows
    // directly which destination was decoded.
    auto r = staleRoutes(c.body, PeerList{});
    if (!c.valid) {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error(), Error::Code("CONNECT_ROUTE_INVENTORY_INVALID"))
          << c.body;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().text();
    EXPECT_EQ(*r, c.stale) << c.body;
  }
}

class LastPeersTest : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path(); }
  std::string peers() const { return dir_.Join("peers.json"); }
  TempDir dir_;
};

// A missing file, a missing directory and a missing parent of that directory all give ENOENT,
// which LastPeers takes to mean that nothing was recorded yet.
TEST_F(LastPeersTest, MissingFileOrDirectoryIsAnEmptyList) {
  for (const std::string& d :
       {dir(), dir_.Join("missing"), dir_.Join("missing/deeper")}) {
    auto r = LastPeers(d);
    ASSERT_TRUE(r.has_value()) << d << ": " << r.error().text();
    EXPECT_EQ(*r, PeerList{}) << d;
  }
}

TEST_F(LastPeersTest, NullAndEmptyArrayAreAnEmptyList) {
  for (const std::string content : {"null", "[]", "null\n", " [ ] "}) {
    WriteFile(peers(), content, 0600);
    auto r = LastPeers(dir());
    ASSERT_TRUE(r.has_value()) << content << ": " << r.error().text();
    EXPECT_EQ(*r, PeerList{}) << content;
    // A file holding null decodes as an absent list; the flag must be cleared, or the list would
    // be encoded as null again and not as [].
    EXPECT_FALSE(r->absent) << content;
  }
}

TEST_F(LastPeersTest, ReadsTheRecordedList) {
  // The record is read more leniently than the hub's answer: "ID" matches in any case and the
  // unknown member "extra" is ignored, whereas an unknown member in a device from the hub refuses
  // the whole list.
  WriteFile(peers(),
            R"([{"ID":"a","awg_public_key":")" + std::string(kKeys[1]) +
                R"(","address":"10.240.0.9","exchange":"10.240.0.1",)"
                R"("revoked":false,"extra":[1,2]}])",
            0600);
  // The trailing slash must not matter for finding the file.
  auto r = LastPeers(dir() + "/");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  PeerList want{{MakeDevice("a", kKeys[1], "10.240.0.9")}};
  EXPECT_EQ(*r, want);
}

// Four failures that must not be taken for "nothing recorded": a file mode wider than 0600, a link
// in place of the file, JSON of the wrong shape, and a directory path that runs through a file.
// Only ENOENT gives an empty list.
TEST_F(LastPeersTest, OtherFailuresComeBackUnchanged) {
  // Not readable under the trusted-file rules.
  WriteFile(peers(), "[]", 0644);
  auto wide = LastPeers(dir());
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error(), Error::Code("untrusted state file"));

  ::unlink(peers().c_str());
  WriteFile(dir_.Join("real.json"), "[]", 0600);
  // The target is a regular file with the right mode and content, so it is the link itself that is
  // refused.
  ASSERT_EQ(::symlink("real.json", peers().c_str()), 0);
  auto link = LastPeers(dir());
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().Is(ELOOP)) << link.error().text();

  ::unlink(peers().c_str());
  WriteFile(peers(), R"({"id":"a"})", 0600);
  auto shape = LastPeers(dir());
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().Errno(), 0) << "a JSON error, not a file error";

  // A path component that is a file is not "does not exist".
  auto notdir = LastPeers(dir_.Join("real.json"));
  ASSERT_FALSE(notdir.has_value());
  EXPECT_TRUE(notdir.error().Is(ENOTDIR)) << notdir.error().text();
}

// Stand-ins for awg and ip. Each run is logged ("awg syncconf vn-center
// <file>", "ip route replace ..."). A run whose log line matches the shell
// pattern in bin/fail exits 1; one that matches bin/hang writes its pid to
// bin/hung and sleeps. awg keeps a copy of the file it was given and its
// mode; the route listing prints bin/inventory.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 0700 is needed for Apply to accept the directory; the tests that want a refusal change
    // it afterwards.
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(bin_.c_str(), 0700), 0);
    const std::string steer = R"(
line="$(basename "$0") $*"
if [ -f BIN/fail ]; then case "$line" in $(cat BIN/fail)) exit 1;; esac; fi
if [ -f BIN/hang ]; then
  case "$line" in $(cat BIN/hang)) echo $$ > BIN/hung; exec /bin/sleep 600;; esac
fi
)";
    // The copy is taken before the steering part, so the configuration and its mode are captured
    // even in a run that then fails or hangs.
    programs_.awg = WriteStandIn(bin_, "awg", log_, Bin(R"(
cp "$3" BIN/awg-config
stat -c %a "$3" > BIN/awg-mode
)" + steer));
    // Steering comes first here, so a listing that is told to fail prints nothing.
    programs_.ip = WriteStandIn(bin_, "ip", log_, Bin(steer + R"(
if [ "$1" = -j ]; then cat BIN/inventory; fi
)"));
    programs_.nft = bin_ + "/nft-unused";
    Inventory("[]");
  }

  // The search starts again at the beginning after each replacement, so bin_ itself must not
  // contain the word BIN, or the loop would not end.
  std::string Bin(std::string body) const {
    for (size_t at; (at = body.find("BIN")) != std::string::npos;) {
      body.replace(at, 3, bin_);
    }
    return body;
  }
  void Inventory(const std::string& json) {
    WriteFile(bin_ + "/inventory", json);
  }
  // The pattern has to match the whole log line, hence the trailing * where arguments follow. It
  // stays in force until the next call replaces it.
  void FailOn(const std::string& pattern) {
    WriteFile(bin_ + "/fail", pattern);
  }
  void HangOn(const std::string& pattern) {
    WriteFile(bin_ + "/hang", pattern);
  }
  std::vector<std::string> Log() const {
    return testing_support::Lines(testing_support::ReadFile(log_));
  }
  std::vector<std::string> StateFiles() const {
    return testing_support::ListDir(state_);
  }
  std::string Peers() const {
    return testing_support::ReadFile(state_ + "/peers.json");
  }

  // Declared first because the initialisers of the paths below use it.
  TempDir dir_;
  std::string state_ = dir_.Join("state");
  std::string bin_ = dir_.Join("bin");
  // The log is kept outside state_, so StateFiles() lists just what Apply left there.
  std::string log_ = dir_.Join("bin/log");
  exec::Programs programs_;
};

std::string Route(const std::string& verb, const std::string& dst) {
  return "ip route " + verb + " " + dst + " dev vn-center";
}
const std::string kListing = "ip -j -4 route show dev vn-center";

// Six programs run: awg, two route replacements, the listing and two deletions. The gateway route
// and the default route in the listing stay.
TEST_F(ApplyTest, AppliesTunnelRoutesAndRecordInOrder) {
  PeerList devices{{MakeDevice("a", kKeys[1], "10.240.0.20"),
                    MakeDevice("b", kKeys[2], "172.30.9.9")}};
  Inventory(R"([{"dst":"10.240.0.20"},{"dst":"172.30.9.9"},)"
            R"({"dst":"10.240.0.9"},{"dst":"10.240.0.10"},)"
            R"({"dst":"10.240.0.1"},{"dst":"default"}])");
  // The second round begins with peers.json in place and must run the same commands again: Apply
  // does not compare with the record, it is Reconciler that leaves out unchanged lists.
  for (int round = 0; round < 2; ++round) {  // the same list twice
    ::unlink(log_.c_str());
    auto r = Apply({}, state_, kKeys[0], devices, programs_);
    ASSERT_TRUE(r.has_value()) << r.error().text();

    auto log = Log();
    ASSERT_EQ(log.size(), 6u);
    const std::string awg_prefix =
        "awg syncconf vn-center " + state_ + "/.peers-";
    ASSERT_EQ(log[0].substr(0, awg_prefix.size()), awg_prefix);
    // The random part of the file name is a decimal number without leading zeros, so "0" is fine
    // and "07" is not.
    std::string digits = log[0].substr(awg_prefix.size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(digits == "0" || digits[0] != '0') << digits;
    EXPECT_EQ(
        std::vector<std::string>(log.begin() + 1, log.end()),
        (std::vector<std::string>{Route("replace", "10.240.0.20/32"),
                                  Route("replace", "172.30.9.9/32"), kListing,
                                  Route("delete", "10.240.0.10/32"),
                                  Route("delete", "10.240.0.9/32")}));

    EXPECT_EQ(testing_support::ReadFile(bin_ + "/awg-config"),
              *Render(kKeys[0], devices));
    EXPECT_EQ(testing_support::ReadFile(bin_ + "/awg-mode"), "600\n");
    EXPECT_EQ(Peers(), connectprotocol::Encode(devices));
    // The temporary file is gone and the record is all that remains.
    EXPECT_EQ(StateFiles(), std::vector<std::string>{"peers.json"});
  }
  auto back = LastPeers(state_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, devices);
}

// With no devices there are no replacements, so the listing follows awg directly. The two pool
// host routes are deleted, while the gateway address and the /16 stay.
TEST_F(ApplyTest, EmptyListRemovesEveryStalePoolRoute) {
  Inventory(R"([{"dst":"192.168.240.7"},{"dst":"10.240.0.1"},)"
            R"({"dst":"172.30.0.0/16"},{"dst":"172.30.0.3"}])");
  auto r = Apply({}, state_, kKeys[0], PeerList{}, programs_);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(log.begin() + 1, log.end()),
      (std::vector<std::string>{kListing, Route("delete", "172.30.0.3/32"),
                                Route("delete", "192.168.240.7/32")}));
  EXPECT_EQ(testing_support::ReadFile(bin_ + "/awg-config"), kInterfaceSection);
  EXPECT_EQ(Peers(), "[]");
}

TEST_F(ApplyTest, StopsAtTheFirstFailureAndKeepsTheOldRecord) {
  PeerList devices{{MakeDevice("a", kKeys[1], "10.240.0.20"),
                    MakeDevice("b", kKeys[2], "10.240.0.21")}};
  // The commands of a full run in order. A run that fails at step n must have logged exactly the
  // first n of them, the failing one included.
  const std::vector<std::string> all{"awg",
                                     Route("replace", "10.240.0.20/32"),
                                     Route("replace", "10.240.0.21/32"),
                                     kListing,
                                     Route("delete", "10.240.0.10/32"),
                                     Route("delete", "10.240.0.9/32")};
  const std::string stale = R"([{"dst":"10.240.0.9"},{"dst":"10.240.0.10"}])";
  struct Case {
    std::string fail_on;
    std::string inventory;
    std::string code;
    size_t commands_run;
  };
  for (const auto& c : std::vector<Case>{
           {"awg *", stale, "CONNECT_PEER_APPLY_FAILED", 1},
           {"ip route replace 10.240.0.21/32 *", stale,
            "CONNECT_PEER_ROUTE_FAILED", 3},
           {"ip -j *", stale, "CONNECT_PEER_ROUTE_FAILED", 4},
           {"none", "not json", "CONNECT_ROUTE_INVENTORY_INVALID", 4},
           {"none", stale + "x", "CONNECT_ROUTE_INVENTORY_INVALID", 4},
           {"ip route delete 10.240.0.10/32 *", stale,
            "CONNECT_PEER_ROUTE_FAILED", 5},
       }) {
    ::unlink(log_.c_str());
    // The record from an earlier run. It must survive each failure, because the new list was not
    // fully applied.
    WriteFile(state_ + "/peers.json", "[]", 0600);
    FailOn(c.fail_on);
    Inventory(c.inventory);
    auto r = Apply({}, state_, kKeys[0], devices, programs_);
    ASSERT_FALSE(r.has_value()) << c.fail_on;
    EXPECT_EQ(r.error(), Error::Code(c.code)) << c.fail_on;
    auto log = Log();
    ASSERT_EQ(log.size(), c.commands_run) << c.fail_on;
    // Starts at 1 because the awg line ends in a random file name and cannot be compared as a
    // whole.
    for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i], all[i]);
    EXPECT_EQ(Peers(), "[]") << c.fail_on;
    EXPECT_EQ(StateFiles(), std::vector<std::string>{"peers.json"})
        << "temporary file left after " << c.fail_on;
  }
}

// Neither a bad key nor a bad directory may leave a trace: no file holds the private key and no
// program has run. The first two rows fail in Render, the others in the check of the directory.
TEST_F(ApplyTest, RefusedBeforeAnyFileOrProgram) {
  PeerList good{{MakeDevice("a", kKeys[1], "10.240.0.20")}};
  PeerList bad_key{{MakeDevice("a", kKeys[1], "10.240.0.20"),
                    MakeDevice("b", "AAAA", "10.240.0.21")}};
  const std::string link = dir_.Join("link");
  // The link points to a directory that would be accepted under its own name, so the refusal is
  // for the link.
  ASSERT_EQ(::symlink(state_.c_str(), link.c_str()), 0);
  struct Case {
    std::string name;
    std::string dir;
    std::string key;
    PeerList devices;
    mode_t state_mode;
    Error error;
  };
  for (const auto& c : std::vector<Case>{
           {"bad device key", state_, kKeys[0], bad_key, 0700,
            Error::Code("CONNECT_PEER_KEY_INVALID")},
           {"bad private key", state_, "AAAA", good, 0700,
            Error::Code("CONNECT_GATEWAY_KEY_INVALID")},
           {"writable by others", state_, kKeys[0], good, 0777,
            Error::Code("untrusted state directory")},
           {"writable by the group", state_, kKeys[0], good, 0770,
            Error::Code("untrusted state directory")},
           {"reached through a link", link, kKeys[0], good, 0700,
            Error::Code("untrusted state directory")},
           {"missing", dir_.Join("missing"), kKeys[0], good, 0700,
            Error::System(ENOENT)},
       }) {
    ::unlink(log_.c_str());
    // Set with chmod because the mode given to mkdir is reduced by the umask. It is put back right
    // after Apply, so that the next row starts from 0700.
    ASSERT_EQ(::chmod(state_.c_str(), c.state_mode), 0);
    auto r = Apply({}, c.dir, c.key, c.devices, programs_);
    ::chmod(state_.c_str(), 0700);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().text();
    EXPECT_TRUE(StateFiles().empty()) << c.name;
    EXPECT_FALSE(testing_support::Exists(log_)) << c.name << ": program ran";
  }
}

// The interface section is longer than 16 bytes, so the file can take its beginning and not the
// rest. Apply has to return the write error, remove the partly written file and not start awg on
// it.
TEST_F(ApplyTest, FailedConfigurationWriteIsReturnedAndTheFileRemoved) {
  // A file-size limit makes the write of the configuration file fail midway.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG and the
  // code under test can report it.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Just the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = Apply({}, state_, kKeys[0], PeerList{}, programs_);
  // Restored before the results are looked at, since the limit holds for the whole process and
  // would also cut off files the test writes itself.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(EFBIG)) << r.error().text();
  EXPECT_TRUE(StateFiles().empty());
  EXPECT_FALSE(testing_support::Exists(log_)) << "a program was started";
}

// An ended context has no code of its own: the error is that of the step it interrupted. With a
// context that has ended beforehand this is the awg step, the first that uses the context, so the
// configuration file has been created by then and must be gone again.
TEST_F(ApplyTest, ContextEndFailsTheRunningStep) {
  PeerList devices{{MakeDevice("a", kKeys[1], "10.240.0.20")}};
  {
    auto [c, cancel] = ctx::WithCancel({});
    cancel();
    auto r = Apply(c, state_, kKeys[0], devices, programs_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "CONNECT_PEER_APPLY_FAILED");
    EXPECT_FALSE(testing_support::Exists(log_)) << "a program was started";
    EXPECT_TRUE(StateFiles().empty());
  }
  struct Case {
    std::string hang_on;
    std::string code;
  };
  for (const auto& k : std::vector<Case>{
           {"awg *", "CONNECT_PEER_APPLY_FAILED"},
           {"ip route replace *", "CONNECT_PEER_ROUTE_FAILED"},
           {"ip -j *", "CONNECT_PEER_ROUTE_FAILED"},
       }) {
    // Replaces the pattern of the row before, so that each row hangs at one step and the steps
    // before it run normally.
    HangOn(k.hang_on);
    ::unlink((bin_ + "/hung").c_str());
    // The context ends once the hanging program has started, however long
    // the steps before it took (a minute at most, should it never start).
    auto ending = ctx::WithCancel({});
    const ctx::Context& c = ending.first;
    ctx::Cancel& cancel = ending.second;
    std::thread ender([&] {
      const auto give_up =
          std::chrono::steady_clock::now() + std::chrono::minutes(1);
      // Waits for the newline and not just for the file, since the shell creates the file before
      // it writes the process id into it.
      while (!testing_support::ReadFile(bin_ + "/hung").ends_with('\n') &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel();
    });
    auto r = Apply(c, state_, kKeys[0], devices, programs_);
    // Joined before any assertion, because a failing ASSERT returns from the test, and destroying
    // a joinable std::thread ends the process. The thread also uses locals of this loop by
    // reference.
    ender.join();
    ASSERT_FALSE(r.has_value()) << k.hang_on;
    EXPECT_EQ(r.error().text(), k.code) << k.hang_on;
    std::string pid = testing_support::ReadFile(bin_ + "/hung");
    ASSERT_FALSE(pid.empty()) << k.hang_on;
    pid.pop_back();
    // A killed process that nobody has waited for still has its entry under /proc, so a missing
    // entry shows that Apply both ended the program and collected it.
    EXPECT_FALSE(testing_support::Exists("/proc/" + pid)) << "not reaped";
    // No record either: in each of these rows Apply stopped before its last step.
    EXPECT_TRUE(StateFiles().empty()) << k.hang_on;
  }
}

// A link in place of peers.json makes the last step fail. The host has been changed by then and is
// not rolled back; the error tells the caller to repeat the whole Apply.
TEST_F(ApplyTest, RecordFailureIsReturnedAfterTheHostChanged) {
  WriteFile(dir_.Join("elsewhere.json"), "[]", 0600);
  ASSERT_EQ(::symlink(dir_.Join("elsewhere.json").c_str(),
                      (state_ + "/peers.json").c_str()),
            0);
  PeerList devices{{MakeDevice("a", kKeys[1], "10.240.0.20")}};
  auto r = Apply({}, state_, kKeys[0], devices, programs_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::Code("untrusted target"));
  // awg, one route replacement and the listing; the listing is empty, so there is nothing to
  // delete.
  EXPECT_EQ(Log().size(), 3u);
  // The record was not written through the link, and the one name left in the state directory is
  // the link itself.
  EXPECT_EQ(testing_support::ReadFile(dir_.Join("elsewhere.json")), "[]");
  EXPECT_EQ(StateFiles(), std::vector<std::string>{"peers.json"});
}

TEST_F(ApplyTest, RemoveStaleRoutesDeletesInTextOrderAndStopsAtAFailure) {
  PeerList devices{{MakeDevice("a", kKeys[1], "10.240.0.5")}};
  // Nine destinations, of which four are stale: .6, .0, .10 and .9 of 10.240.0. One of them is
  // written with its "/32" already, and that must not be added a second time.
  const std::string body =
      R"([{"dst":"10.240.0.5"},{"dst":"10.240.0.6"},{"dst":"10.240.0.1"},)"
      R"({"dst":"10.240.0.0"},{"dst":"10.240.0.0/16"},{"dst":"192.168.1.7"},)"
      R"({"dst":"default"},{"dst":"10.240.0.10/32"},{"dst":"10.240.0.9"}])";
  ASSERT_TRUE(removeStaleRoutes({}, body, devices, programs_).has_value());
  EXPECT_EQ(
      Log(),
      (std::vector<std::string>{
          Route("delete", "10.240.0.0/32"), Route("delete", "10.240.0.10/32"),
          Route("delete", "10.240.0.6/32"), Route("delete", "10.240.0.9/32")}));

  ::unlink(log_.c_str());
  FailOn("ip route delete 10.240.0.10/32 *");
  auto r = removeStaleRoutes({}, body, devices, programs_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::Code("CONNECT_PEER_ROUTE_FAILED"));
  EXPECT_EQ(Log().size(), 2u);

  ::unlink(log_.c_str());
  // The listing is decoded as a whole before the first deletion, so a malformed one starts no
  // program and the log is not even created.
  auto invalid = removeStaleRoutes({}, "[5]", devices, programs_);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), Error::Code("CONNECT_ROUTE_INVENTORY_INVALID"));
  EXPECT_FALSE(testing_support::Exists(log_));
}

}  // namespace
}  // namespace connectgateway
