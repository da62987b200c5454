/*
 * Checks parsing, the private ranges and prefix membership through the public functions, mostly
 * with tables of text and expected result. Each failure in a table prints the text it came from.
 */
#include "internal/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace netaddr {
namespace {

TEST(ParseAddr, AcceptsStrictFormsOnly) {
  struct Case {
    // A std::string rather than a C string, so that cases built with an explicit length keep their
    // embedded NUL bytes and reach the parser whole.
    std::string text;
    bool ok;
    bool is4;
  };
  for (const auto& c : std::vector<Case>{
           {"10.1.2.3", true, true},
           {"0.0.0.0", true, true},
           {"255.255.255.255", true, true},
           {"010.1.2.3", false, false},
           {"10.1.2.256", false, false},
           {"10.1.2", false, false},
           {"10.1.2.3.4", false, false},
           {"10.1.2.3 ", false, false},
           {"", false, false},
           {"fd12:3456::1", true, false},
           {"fe80::1%eth0", true, false},
           {"fe80::1%", false, false},
           {"::ffff:10.0.0.1", true, false},
           {"[::1]", false, false},
           {std::string("::1\0", 4), false, false},
           {std::string("::1\0zz", 6), false, false},
           {std::string("fe80::1\0%eth0", 13), false, false},
           {std::string("10.1.2.3\0", 9), false, false},
           {"example", false, false},
       }) {
    auto a = ParseAddr(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->is4, c.is4) << c.text;
    }
  }
}

TEST(IsPrivate, RangesAndMappedForms) {
  struct Case {
    std::string text;
    bool priv;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.0", true},         {"10.255.255.255", true},
           {"172.16.0.9", true},       {"172.31.255.255", true},
           {"172.32.0.1", false},      {"172.15.255.255", false},
           {"192.168.1.1", true},      {"192.169.0.1", false},
           {"127.0.0.1", false},       {"169.254.1.1", false},
           {"100.64.0.1", false},      {"203.0.113.7", false},
           {"fd12:3456::1", true},     {"fc00::1", true},
           {"fe80::1", false},         {"::1", false},
           {"::ffff:10.0.0.1", true},  {"::ffff:8.8.8.8", false},
           {"fd00::1%eth0", true},
       }) {
    auto a = ParseAddr(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(IsPrivate(Unmap(*a)), c.priv) << c.text;
  }
}

TEST(Prefix, ParseContainsNext) {
  auto pool = ParsePrefix("192.168.240.0/20");
  ASSERT_TRUE(pool);
  EXPECT_EQ(ToString(Next(pool->addr)), "192.168.240.1");
  EXPECT_TRUE(Contains(*pool, *ParseAddr("192.168.255.255")));
  EXPECT_FALSE(Contains(*pool, *ParseAddr("192.169.0.1")));
  // The last four bytes lie inside the pool, but the address is still IPv6, and the family is
  // compared first.
  EXPECT_FALSE(Contains(*pool, *ParseAddr("::ffff:192.168.240.5")));
  EXPECT_FALSE(ParsePrefix("10.0.0.1/33"));
  // The value 32 would be in range; the leading zero alone gets it refused.
  EXPECT_FALSE(ParsePrefix("10.0.0.1/032"));
  EXPECT_FALSE(ParsePrefix("10.0.0.1"));
  EXPECT_FALSE(ParsePrefix("default/32"));
  EXPECT_EQ(ParsePrefix("10.240.0.6/32")->bits, 32);
}

}  // namespace
}  // namespace netaddr
