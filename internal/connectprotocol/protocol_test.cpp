/*
 * Checks the parsed pool table from two sides: the order of its gateway texts, and which entry
 * PoolOf picks for addresses inside and outside the pools.
 */
#include "internal/connectprotocol/protocol.h"

#include <gtest/gtest.h>

namespace connectprotocol {
namespace {

TEST(Pools, GatewayAddressesInPoolOrder) {
  std::vector<std::string> got;
  for (const auto& p : ParsedPools()) got.push_back(p.gateway_text);
  EXPECT_EQ(got, (std::vector<std::string>{"10.240.0.1", "172.30.0.1",
                                           "192.168.240.1"}));
}

TEST(Pools, Membership) {
  struct Case {
    std::string addr;
    int pool;  // index into ParsedPools, -1 for none
  };
  for (const auto& c : std::vector<Case>{
           {"10.240.0.5", 0},
           {"10.240.255.255", 0},
           {"172.30.0.9", 1},
           {"192.168.255.255", 2},
           {"192.168.240.0", 2},
           {"192.169.0.1", -1},
           {"172.31.0.1", -1},
           {"10.241.0.1", -1},
           {"::ffff:10.240.0.5", -1},
       }) {
    auto a = netaddr::ParseAddr(c.addr);
    ASSERT_TRUE(a) << c.addr;
    const Pool* p = PoolOf(*a);
    EXPECT_EQ(p ? p - ParsedPools().data() : -1, c.pool) << c.addr;
  }
}

}  // namespace
}  // namespace connectprotocol
