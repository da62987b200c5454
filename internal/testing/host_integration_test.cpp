// configure and Apply against the real /usr/sbin/ip and /usr/sbin/nft, in a
// network namespace of this test binary's own (its main unshares one before
// any test runs), on a veth interface named vn-center. Only the AmneziaWG
// tool is a stand-in. Nothing here reaches the machine's own namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "cmd/velnor-connect-gateway/configure.h"
#include "internal/connectgateway/runtime.h"
#include "internal/exec/exec.h"
#include "internal/testing/devices.h"
#include "internal/testing/netns.h"
#include "internal/testing/standin.h"

namespace {

namespace json = boost::json;
using connectprotocol::PeerList;
using testing_support::kKeys;
using testing_support::MakeDevice;

// Programs as default-constructed; the Apply test copies it and swaps only `awg`.
const exec::Programs kReal;

// Output of a real program that must succeed.
std::string Must(const std::string& path, std::vector<std::string> args) {
  auto r = exec::Run({}, {path, std::move(args), std::nullopt, true});
  EXPECT_TRUE(r.has_value()) << path << ": " << r.error().text();
  // EXPECT_TRUE records the failure but does not stop the test. The empty string returned then
  // makes json::parse throw in the helpers that read JSON.
  return r ? *r : std::string();
}

// For steps that may fail: SetUp drops the result, while the tests assert it where the step has to
// work.
bool Try(const std::string& path, std::vector<std::string> args) {
  return exec::Run({}, {path, std::move(args), std::nullopt, false})
      .has_value();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests of this binary share one network namespace, so each starts by removing what the
    // one before left. Deleting the link also takes its addresses and routes, and it has to come
    // before AddVethPair, which aborts when the name is already taken.
    testing_support::DeleteLink("vn-center");
    // Fails when there is no such table, as before the first test; that is fine here.
    Try(kReal.nft, {"delete", "table", "inet", "velnor_connect_gateway"});
    testing_support::AddVethPair("vn-center", "vn-peer");
  }

  // "addr/len" of every IPv4 address on vn-center, sorted.
  std::vector<std::string> Addresses() {
    // `ip -j` prints an array of links, each with its addresses in an `addr_info` array, hence the
    // two nested loops.
    auto v = json::parse(
        Must(kReal.ip, {"-j", "-4", "address", "show", "dev", "vn-center"}));
    std::vector<std::string> out;
    for (const auto& link : v.as_array()) {
      for (const auto& a : link.at("addr_info").as_array()) {
        out.push_back(json::value_to<std::string>(a.at("local")) + "/" +
                      std::to_string(a.at("prefixlen").to_number<int>()));
      }
    }
    // Sorted as text, so that comparisons do not depend on the order in which ip lists them:
    // "10..." comes before "172...", and that before "192...".
    std::sort(out.begin(), out.end());
    return out;
  }

  // The `dst` of every IPv4 route through vn-center, sorted.
  std::vector<std::string> Routes() {
    auto v = json::parse(
        Must(kReal.ip, {"-j", "-4", "route", "show", "dev", "vn-center"}));
    std::vector<std::string> out;
    for (const auto& r : v.as_array()) {
      out.push_back(json::value_to<std::string>(r.at("dst")));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The table as nft prints it. Two listings can be compared as text to tell whether anything in
  // the table changed.
  std::string Table() {
    return Must(kReal.nft, {"list", "table", "inet", "velnor_connect_gateway"});
  }
};

TEST_F(HostTest, ConfigureSetsAddressesLinkAndTableAndRepeats) {
  // The second round runs on the result of the first, so it fails if configure cannot cope with
  // addresses, a link and a table that are already in place, or if it adds them twice.
  for (int round = 0; round < 2; ++round) {
    auto r = gatewaycmd::configure({}, kReal);
    ASSERT_TRUE(r.has_value()) << "round " << round << ": " << r.error().text();
    EXPECT_EQ(Addresses(),
              (std::vector<std::string>{"10.240.0.1/32", "172.30.0.1/32",
                                        "192.168.240.1/32"}));
    auto link =
        json::parse(Must(kReal.ip, {"-j", "link", "show", "dev", "vn-center"}));
    const auto& l = link.as_array().at(0);
    EXPECT_EQ(l.at("mtu").to_number<int>(), 1280);
    const auto& flags = l.at("flags").as_array();
    // AddVethPair leaves the link down, so this flag can only come from configure.
    EXPECT_NE(std::find(flags.begin(), flags.end(), json::value("UP")),
              flags.end());

    std::string table = Table();
    EXPECT_NE(table.find(gatewaycmd::kFirewallMarker), std::string::npos);
    EXPECT_NE(table.find("iifname \"vn-center\" tcp dport 9081 accept"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("oifname \"vn-center\" drop"), std::string::npos);
  }
}

TEST_F(HostTest, ConfigureReplacesOurOwnTableChangedByHand) {
  ASSERT_TRUE(gatewaycmd::configure({}, kReal).has_value());
  std::string fresh = Table();
  ASSERT_TRUE(Try(kReal.nft, {"add", "rule", "inet", "velnor_connect_gateway",
                              "input", "tcp", "dport", "22", "accept"}));
  ASSERT_TRUE(Try(kReal.nft,
                  {"add", "chain", "inet", "velnor_connect_gateway", "extra"}));
  // Makes sure the edits show up in the listing; otherwise the comparison at the end would hold
  // even if configure had done nothing.
  ASSERT_NE(Table(), fresh);

  auto r = gatewaycmd::configure({}, kReal);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(Table(), fresh);
}

TEST_F(HostTest, ConfigureRefusesAForeignTableAndLeavesIt) {
  // Same name as the gateway's table, but built here by hand and so without kFirewallMarker.
  ASSERT_TRUE(
      Try(kReal.nft, {"add", "table", "inet", "velnor_connect_gateway"}));
  ASSERT_TRUE(
      Try(kReal.nft, {"add", "chain", "inet", "velnor_connect_gateway", "mine",
                      "{ type filter hook input priority 0; }"}));
  ASSERT_TRUE(Try(kReal.nft, {"add", "rule", "inet", "velnor_connect_gateway",
                              "mine", "tcp", "dport", "22", "accept"}));
  std::string before = Table();

  auto r = gatewaycmd::configure({}, kReal);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::Code("CONNECT_FIREWALL_NOT_OWNED"));
  // The whole listing is compared, so an added, dropped or altered rule would show.
  EXPECT_EQ(Table(), before);
  // Addresses and link were done before the probe.
  EXPECT_EQ(Addresses().size(), 3u);
}

TEST_F(HostTest, ApplyReplacesDeviceRoutesAndRemovesOnlyStaleOnes) {
  ASSERT_TRUE(gatewaycmd::configure({}, kReal).has_value());
  for (const char* dst :
       {"10.240.0.1/32", "10.240.0.0/32", "10.240.0.6/32", "172.30.0.77/32",
        "10.240.0.5/32", "10.240.0.0/16", "192.168.1.7/32", "default"}) {
    ASSERT_TRUE(Try(kReal.ip, {"route", "add", dst, "dev", "vn-center"}))
        << dst;
  }
  testing_support::TempDir dir;
  exec::Programs programs = kReal;
  // Only the tunnel tool is replaced; routes are still changed by the real ip.
  programs.awg = testing_support::WriteStandIn(dir.path(), "awg", "", "");
  std::string state = dir.Join("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);

  PeerList devices{{MakeDevice("a", kKeys[1], "10.240.0.5"),
                    MakeDevice("b", kKeys[2], "192.168.240.9")}};
  auto r = connectgateway::Apply({}, state, kKeys[0], devices, programs);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Written in sorted order, because the last check compares it with Routes() directly.
  const std::vector<std::string> kept_always{"10.240.0.0/16", "10.240.0.1",
                                             "192.168.1.7", "default"};
  std::vector<std::string> want = kept_always;
  want.insert(want.end(), {"10.240.0.5", "192.168.240.9"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Routes(), want);
  auto back = connectgateway::LastPeers(state);
  ASSERT_TRUE(back.has_value());
  // The list read back from the state directory must equal the one applied.
  EXPECT_EQ(*back, devices);

  // Again, then with no device at all.
  ASSERT_TRUE(connectgateway::Apply({}, state, kKeys[0], devices, programs)
                  .has_value());
  // Applying the same list again must neither fail on existing routes nor drop them.
  EXPECT_EQ(Routes(), want);
  ASSERT_TRUE(connectgateway::Apply({}, state, kKeys[0], PeerList{}, programs)
                  .has_value());
  EXPECT_EQ(Routes(), kept_always);
}

}  // namespace
