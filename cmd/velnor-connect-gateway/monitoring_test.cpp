/*
 * Checks both monitoring functions with tables of inputs and expected results, each walked by one
 * loop. The address table pairs accepted values with near misses around each rule, such as port
 * 65535 against 65536, or an address just below a pool against one inside it. The outcome table
 * crosses success and different errors with the applied flag, since the result depends on both.
 */
#include "cmd/velnor-connect-gateway/monitoring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/errors/codes.h"

namespace gatewaycmd {
namespace {

TEST(ParseMetricsAddress, TakesAnIPv4AddressAndPortOffTheTunnel) {
  struct Case {
    std::string text;
    bool ok;
    // nullopt in an accepted row expects success without a listener. Refused rows leave this
    // empty, and the loop moves on before reading it.
    std::optional<MetricsAddress> want;  // when ok
  };
  const std::vector<Case> cases = {
      // Absent and empty: no listener.
      {"", true, std::nullopt},
      // Valid: loopback, a management address, the ends of the port range,
      // an address beside a pool.
      {"127.0.0.1:9181", true, MetricsAddress{0x7f000001, 9181}},
      {"10.20.0.9:9100", true, MetricsAddress{0x0a140009, 9100}},
      {"192.0.2.1:1", true, MetricsAddress{0xc0000201, 1}},
      {"127.0.0.1:65535", true, MetricsAddress{0x7f000001, 65535}},
      {"10.241.0.1:9181", true, MetricsAddress{0x0af10001, 9181}},
      {"192.168.239.255:9181", true, MetricsAddress{0xc0a8efff, 9181}},
      {"192.168.0.1:9181", true, MetricsAddress{0xc0a80001, 9181}},
      // Unparseable.
      {"127.0.0.1", false, {}},
      {":9181", false, {}},
      {"127.0.0.1:", false, {}},
      {"localhost:9181", false, {}},
      {"127.0.0.1:http", false, {}},
      {"127.0.0.1:+9181", false, {}},
      {"127.0.0.1:09181", false, {}},
      {"127.0.0.1:65536", false, {}},
      {"127.0.0.1:9181 ", false, {}},
      {" 127.0.0.1:9181", false, {}},
      {"127.0.0.01:9181", false, {}},
      {"127.1:9181", false, {}},
      {"[::1]:9181", false, {}},
      {"::1:9181", false, {}},
      {"http://127.0.0.1:9181", false, {}},
      {"127.0.0.1:9181/metrics", false, {}},
      // Port 0: nothing a scraper could be pointed at.
      {"127.0.0.1:0", false, {}},
      // On vn-center: its gateway addresses, anywhere in the pools, and
      // every address.
      {"10.240.0.1:9181", false, {}},
      {"172.30.0.1:9181", false, {}},
      {"192.168.240.1:9181", false, {}},
      {"10.240.255.255:9181", false, {}},
      {"172.30.4.5:9181", false, {}},
      {"192.168.255.254:9181", false, {}},
      {"0.0.0.0:9181", false, {}},
      // The exchanges' port, whatever the address.
      {"127.0.0.1:9081", false, {}},
      {"10.20.0.9:9081", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseMetricsAddress(c.text);
    // An assertion that ends the test, because the lines below read either the error or the value,
    // and each exists in only one of the two states.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().text(), errors::kGatewayConfigInvalid);
      continue;
    }
    // The outer has_value was success; this inner one tells whether a listener was configured. It
    // must match before (*got)-> reaches through both layers.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*got)->address, c.want->address);
      EXPECT_EQ((*got)->port, c.want->port);
    }
  }
}

TEST(PassOutcome, NamesEachResult) {
  struct Case {
    Result<void> pass;
    bool applied;
    metrics::Pass want;
  };
  // kCentreUnavailable appears with both flag values: kHubUnavailable when nothing was applied,
  // kApplyFailed when it was. This pins the order of the tests in PassOutcome.
  const std::vector<Case> cases = {
      {Result<void>{}, false, metrics::Pass::kUnchanged},
      {Result<void>{}, true, metrics::Pass::kApplied},
      {Fail(errors::kCentreUnavailable), false, metrics::Pass::kHubUnavailable},
      {Fail(errors::kCentreRejected), false, metrics::Pass::kRefused},
      {Fail(errors::kPeerListInvalid), false, metrics::Pass::kRefused},
      // Whatever Apply failed with, the pass failed in Apply.
      {Fail(errors::kPeerApplyFailed), true, metrics::Pass::kApplyFailed},
      {Fail(errors::kPeerRouteFailed), true, metrics::Pass::kApplyFailed},
      {Fail(errors::kCentreUnavailable), true, metrics::Pass::kApplyFailed},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Rows carry no text of their own, so the index identifies a failing one.
    SCOPED_TRACE(i);
    EXPECT_EQ(PassOutcome(cases[i].pass, cases[i].applied), cases[i].want);
  }
}

}  // namespace
}  // namespace gatewaycmd
