// The framing and the judgements on small hand-made messages, then the
// readers and a notification socket against the kernel, in this binary's
// own network namespace (its main unshares one), with the real ip and nft.
#include <gtest/gtest.h>
// glibc's socket headers before the kernel's, which defer to them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/netlink/hoststate.h"
#include "internal/netlink/netlink.h"
#include "internal/testing/netns.h"

namespace netlink {
namespace {

// The raw bytes of a fixed kernel struct, padded to 4, so that attributes can follow where a
// parser expects them. H must be a plain struct without pointers.
template <class H>
std::string Head(const H& h) {
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

// Host byte order, as rtnetlink sends its numbers; callers apply htonl first where the field is in
// network order.
std::string U32Bytes(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

std::string Name(std::string_view s) { return std::string(s) + '\0'; }

Message Link(uint16_t type, int index, std::string_view name) {
  ifinfomsg h{};
  h.ifi_index = index;
  return {type, 0, Head(h) + EncodeAttribute(IFLA_IFNAME, Name(name))};
}

Message Address(uint16_t type, uint8_t family, uint32_t index) {
  ifaddrmsg h{};
  h.ifa_family = family;
  h.ifa_index = index;
  h.ifa_prefixlen = 32;
  return {type, 0, Head(h) + EncodeAttribute(IFA_LOCAL, U32Bytes(htonl(0x0af00001)))};
}

// The defaults make a route that HostRoutesOf should take: main table, prefix 32. A case overrides
// one of them to get a route that is left out.
Message Route(uint32_t oif, uint32_t dst, uint8_t table = RT_TABLE_MAIN,
              uint8_t len = 32) {
  rtmsg h{};
  h.rtm_family = AF_INET;
  h.rtm_dst_len = len;
  h.rtm_table = table;
  h.rtm_type = RTN_UNICAST;
  return {RTM_NEWROUTE, 0,
          Head(h) + EncodeAttribute(RTA_DST, U32Bytes(htonl(dst))) +
              EncodeAttribute(RTA_OIF, U32Bytes(oif))};
}

// An nftables object message; `generation` is the family header's res_id.
Message Nft(uint16_t msg, uint8_t family, std::string_view table,
            std::string extra = "", uint16_t generation = 1) {
  nfgenmsg h{};
  h.nfgen_family = family;
  h.version = NFNETLINK_V0;
  h.res_id = htons(generation);
  // The message type holds the nfnetlink subsystem in its high byte and the nftables message in
  // its low byte. In table, chain, rule and set messages attribute 1 is the table's name.
  return {static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | msg), 0,
          Head(h) + EncodeAttribute(1, Name(table)) + extra};
}

TEST(Framing, SplitsMessagesAndAttributesAndStopsAtBrokenLengths) {
  // nlmsg_len is 21, header and text without padding; the message then takes 24 bytes, so Split
  // must step over 3 padding bytes to find the second one.
  std::string one = Head(nlmsghdr{NLMSG_HDRLEN + 5, RTM_NEWLINK, 0, 1, 0});
  one += "abcde";
  one.resize(NLMSG_ALIGN(one.size()), '\0');
  std::string two = Head(nlmsghdr{NLMSG_HDRLEN, RTM_DELLINK, 2, 1, 0});
  // Starts as true so that the check below shows Split clearing it.
  bool broken = true;
  auto messages = Split(one + two, &broken);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(broken);
  EXPECT_EQ(messages[0].payload, "abcde");
  EXPECT_EQ(messages[1].type, RTM_DELLINK);
  EXPECT_EQ(messages[1].flags, 2);

  // A length past the end of the datagram ends the list there.
  std::string cut = Head(nlmsghdr{100, RTM_NEWLINK, 0, 1, 0});
  // cut claims 100 bytes but brings 16, so only the message before it is returned.
  EXPECT_EQ(Split(one + cut, &broken).size(), 1u);
  EXPECT_TRUE(broken);

  std::string attrs = EncodeAttribute(3, "vn-center") +
                      EncodeAttribute(4 | NLA_F_NESTED, "") +
                      EncodeAttribute(5, U32Bytes(1280));
  // An attribute header needs 4 bytes; the single one left over ends the walk without adding a
  // fourth entry.
  const std::string region = attrs + "\x07";  // a byte too few for one more
  auto list = Attributes(region);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].data, "vn-center");
  EXPECT_EQ(list[1].type, 4);  // the nested bit is not part of the type
  EXPECT_EQ(U32(list[2].data), 1280u);
  EXPECT_EQ(Find(attrs, 9), std::nullopt);
  EXPECT_EQ(Text("abc\0def"), "abc");
}

TEST(Notifications, OnlyThoseAboutTheWatchedLinkAndTableConcernUs) {
  const Watched w{7, "vn-center", NFPROTO_INET, "velnor_connect_gateway"};
  struct Case {
    const char* what;
    Message m;
    bool route;   // judged as rtnetlink
    bool concerns;
  };
  // Index 9 appears twice: with the watched name it is the link made again and concerns us, as
  // eth0 it does not. The NEWGEN case carries the watched table's name in attribute 1, so a match
  // on the name alone would wrongly accept it.
  for (const auto& c : std::vector<Case>{
           {"our link changed", Link(RTM_NEWLINK, 7, "vn-center"), true, true},
           {"our link deleted", Link(RTM_DELLINK, 7, "vn-center"), true, true},
           {"our link made again", Link(RTM_NEWLINK, 9, "vn-center"), true, true},
           {"another link", Link(RTM_NEWLINK, 9, "eth0"), true, false},
           {"address on it", Address(RTM_DELADDR, AF_INET, 7), true, true},
           {"IPv6 address on it", Address(RTM_DELADDR, AF_INET6, 7), true, false},
           {"address elsewhere", Address(RTM_NEWADDR, AF_INET, 8), true, false},
           {"route through it", Route(7, 0x0af00005), true, true},
           {"route elsewhere", Route(8, 0x0af00005), true, false},
           {"our table deleted",
            Nft(NFT_MSG_DELTABLE, NFPROTO_INET, "velnor_connect_gateway"),
            false, true},
           {"a rule of ours deleted",
            Nft(NFT_MSG_DELRULE, NFPROTO_INET, "velnor_connect_gateway"),
            false, true},
           {"a set added to ours",
            Nft(NFT_MSG_NEWSET, NFPROTO_INET, "velnor_connect_gateway"),
            false, true},
           {"another table",
            Nft(NFT_MSG_DELTABLE, NFPROTO_INET, "other"), false, false},
           {"same name, family ip",
            Nft(NFT_MSG_DELTABLE, NFPROTO_IPV4, "velnor_connect_gateway"),
            false, false},
           {"the generation closing a batch",
            Nft(NFT_MSG_NEWGEN, NFPROTO_UNSPEC, "velnor_connect_gateway"),
            false, false},
       }) {
    bool got = c.route ? RouteNotificationConcerns(c.m, w)
                       : FilterNotificationConcerns(c.m, w);
    EXPECT_EQ(got, c.concerns) << c.what;
  }
}

TEST(Answers, HostAddressesAndRoutesOfTheLinkOnly) {
  auto addresses = HostAddressesOf(
      {Address(RTM_NEWADDR, AF_INET, 7), Address(RTM_NEWADDR, AF_INET, 8)}, 7);
  EXPECT_EQ(addresses, std::vector<uint32_t>{0x0af00001});
  // Left out are .7 for its link, .8 for its table and the last for its prefix length of 16. The
  // two that are kept come in as .6, .5 and must go out sorted.
  auto routes = HostRoutesOf({Route(7, 0x0af00006), Route(7, 0x0af00005),
                              Route(8, 0x0af00007),
                              Route(7, 0x0af00008, RT_TABLE_LOCAL),
                              Route(7, 0x0af00000, RT_TABLE_MAIN, 16)},
                             7);
  EXPECT_EQ(routes, (std::vector<uint32_t>{0x0af00005, 0x0af00006}));
}

TEST(Answers, TableFingerprintChangesWithTheTableOnly) {
  const std::string ours = "velnor_connect_gateway";
  auto handle = [](uint64_t h) {
    return EncodeAttribute(NFTA_RULE_HANDLE, std::string(
        reinterpret_cast<const char*>(&h), 8));
  };
  auto print = [&](uint16_t generation, std::string counters,
                   std::vector<Message> rules) {
    // generation goes into the header of the table and chain messages, while the rules come ready
    // made with generation 1. The counters go on both chains, ours and the one of table other.
    return TableFingerprint(
        {Nft(NFT_MSG_NEWTABLE, NFPROTO_INET, ours, "", generation)},
        {Nft(NFT_MSG_NEWCHAIN, NFPROTO_INET, ours,
             EncodeAttribute(NFTA_CHAIN_NAME, Name("input")) + counters,
             generation),
         Nft(NFT_MSG_NEWCHAIN, NFPROTO_INET, "other",
             EncodeAttribute(NFTA_CHAIN_NAME, Name("x")) + counters,
             generation)},
        rules, ours);
  };
  std::vector<Message> rules{
      Nft(NFT_MSG_NEWRULE, NFPROTO_INET, ours, handle(4)),
      Nft(NFT_MSG_NEWRULE, NFPROTO_INET, ours, handle(5))};
  const std::string base = print(1, "", rules);
  // Another generation and counters that moved leave it as it was.
  EXPECT_EQ(print(9, EncodeAttribute(NFTA_CHAIN_COUNTERS, "12345678"), rules),
            base);
  // A rule gone, or the same rule made again under a new handle, do not.
  EXPECT_NE(print(1, "", {rules[0]}), base);
  // Still two rules, with handle 6 in the place of 5: a count of rules would not notice the
  // change.
  EXPECT_NE(print(1, "", {rules[0], Nft(NFT_MSG_NEWRULE, NFPROTO_INET, ours,
                                        handle(6))}),
            base);
}

TEST(Answers, TableShapeFromTheTableItsChainsAndRules) {
  const std::string ours = "velnor_connect_gateway";
  auto be32 = [](uint32_t v) { return U32Bytes(htonl(v)); };
  // base holds the attributes that only a base chain has (hook, policy, type); an empty one makes
  // a regular chain.
  auto chain = [&](std::string_view table, std::string_view name,
                   std::string base) {
    return Nft(NFT_MSG_NEWCHAIN, NFPROTO_INET, table,
               EncodeAttribute(NFTA_CHAIN_NAME, Name(name)) + base);
  };
  auto rule = [&](std::string_view table, std::string_view in) {
    return Nft(NFT_MSG_NEWRULE, NFPROTO_INET, table,
               EncodeAttribute(NFTA_RULE_CHAIN, Name(in)));
  };
  // The user data nft writes for `comment "hi"`: type 0, length, text.
  const std::string userdata = std::string("\x00\x03hi\x00", 5);
  // The priority travels as 32 bits in network order: -25 becomes 0xffffffe7 and has to come back
  // signed.
  const std::string input_hook =
      EncodeAttribute(
          NFTA_CHAIN_HOOK | NLA_F_NESTED,
          EncodeAttribute(NFTA_HOOK_HOOKNUM, be32(NF_INET_LOCAL_IN)) +
              EncodeAttribute(NFTA_HOOK_PRIORITY,
                              be32(static_cast<uint32_t>(-25)))) +
      EncodeAttribute(NFTA_CHAIN_POLICY, be32(NF_ACCEPT)) +
      EncodeAttribute(NFTA_CHAIN_TYPE, Name("filter"));
  // Table other also has a chain input with a rule in it. Matching by chain name alone would count
  // 3 rules for input, where 2 are ours.
  const TableShape shape = ShapeOf(
      {Nft(NFT_MSG_NEWTABLE, NFPROTO_INET, ours,
           EncodeAttribute(NFTA_TABLE_FLAGS, be32(NFT_TABLE_F_DORMANT)) +
               EncodeAttribute(NFTA_TABLE_USERDATA, userdata))},
      {chain(ours, "input", input_hook), chain("other", "input", input_hook),
       chain(ours, "helper", "")},
      {rule(ours, "input"), rule("other", "input"), rule(ours, "input"),
       rule(ours, "helper")},
      ours);
  // helper has no hook, so its hook, priority and policy stay nullopt. That must not turn into 0,
  // since a policy of 0 is NF_DROP.
  const TableShape want{
      NFPROTO_INET,
      ours,
      NFT_TABLE_F_DORMANT,
      "hi",
      {{"input", "filter", NF_INET_LOCAL_IN, -25, NF_ACCEPT, 2},
       {"helper", "", std::nullopt, std::nullopt, std::nullopt, 1}}};
  EXPECT_EQ(shape, want);
  // No table in the answers: nothing of it either.
  EXPECT_EQ(ShapeOf({}, {}, {}, ours).chains.size(), 0u);
}

// --- against the kernel ---

void Sh(const std::string& command) {
  // A failed ASSERT returns from Sh only; the calling test is marked as failed but runs on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Gives each test a fresh veth pair. The tests share one network namespace, so SetUp first clears
// what an earlier test may have left: vn-center, with which the kernel also removes its peer and
// the routes through both, and our table. Other tables stay. The nft result is ignored because the
// table may not exist.
class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::DeleteLink("vn-center");
    (void)std::system("nft delete table inet velnor_connect_gateway 2>/dev/null");
    testing_support::AddVethPair("vn-center", "vn-peer");
  }
};

TEST_F(Kernel, ReadsTheLinkAddressesRoutesAndTable) {
  auto reader = HostReader::Open();
  ASSERT_TRUE(reader) << reader.error().text();
  // Taken from the system rather than from reader, so that Link is checked against an independent
  // source.
  const uint32_t index = if_nametoindex("vn-center");

  Sh("ip link set vn-center mtu 1280 up");
  Sh("ip address add 10.240.0.1/32 dev vn-center");
  // A /24 address, with the connected /24 route the kernel adds for it, must show up in neither
  // list below.
  Sh("ip address add 10.250.0.1/24 dev vn-center");
  Sh("ip route replace 10.240.0.5/32 dev vn-center");
  auto link = reader->Link("vn-center");
  ASSERT_TRUE(link && *link);
  EXPECT_EQ((*link)->index, index);
  EXPECT_EQ((*link)->mtu, 1280u);
  EXPECT_TRUE((*link)->up);
  EXPECT_EQ(reader->HostAddresses(index), std::vector<uint32_t>{0x0af00001});
  EXPECT_EQ(reader->HostRoutes(index), std::vector<uint32_t>{0x0af00005});
  // A missing link is an answer, not an error: the Result holds, and the optional in it is empty.
  auto none = reader->Link("vn-nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto absent = reader->Table(NFPROTO_INET, "velnor_connect_gateway");
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(*absent);
  Sh("nft 'add table inet velnor_connect_gateway; "
     "add chain inet velnor_connect_gateway input "
     "{ type filter hook input priority -25; policy accept; }; "
     "add rule inet velnor_connect_gateway input iifname vn-center drop'");
  auto first = reader->Table(NFPROTO_INET, "velnor_connect_gateway");
  ASSERT_TRUE(first && *first);
  const TableShape shape{
      NFPROTO_INET,
      "velnor_connect_gateway",
      0,
      "",
      {{"input", "filter", NF_INET_LOCAL_IN, -25, NF_ACCEPT, 1}}};
  EXPECT_EQ((*first)->shape, shape);
  // A table elsewhere changes nothing; a flushed chain does.
  Sh("nft add table inet other");
  EXPECT_EQ(reader->Table(NFPROTO_INET, "velnor_connect_gateway"), first);
  Sh("nft flush chain inet velnor_connect_gateway input");
  EXPECT_NE(reader->Table(NFPROTO_INET, "velnor_connect_gateway"), first);
  Sh("nft delete table inet other");
}

// A host with a large routing table: a check reads the routes and
// addresses of vn-center alone, not the whole table each time; the kernel's
// strict checks take our requests as they are; a link gone meanwhile is
// ENODEV, not an empty list.
TEST_F(Kernel, DumpsCarryOnlyTheLinksAddressesAndRoutes) {
  const uint32_t index = if_nametoindex("vn-center");
  Sh("ip link set vn-center up && ip link set vn-peer up"
     " && ip address add 10.240.0.1/32 dev vn-center"
     " && ip address add 10.250.0.1/32 dev vn-peer"
     " && ip route replace 10.240.0.5/32 dev vn-center"
     " && ip route replace 10.240.0.6/32 dev vn-center table 100");
  {
    // One ip process reads all 5000 routes from the pipe. The last, i = 4999, is 100.64.19.135.
    FILE* batch = ::popen("ip -batch -", "w");
    ASSERT_NE(batch, nullptr);
    for (int i = 0; i < 5000; ++i) {
      std::fprintf(batch, "route add 100.64.%d.%d/32 dev vn-peer\n", i / 256,
                   i % 256);
    }
    // pclose waits for ip to finish, so the routes are in place before the dump; 0 means ip
    // reported no failure.
    ASSERT_EQ(::pclose(batch), 0);
  }
  auto s = Socket::Open(NETLINK_ROUTE);
  ASSERT_TRUE(s);
  // Without the option the kernel would send routes of other links too, and the size checks below
  // would fail, so the test stops here.
  ASSERT_TRUE(s->StrictDumps());
  auto routes = s->Ask(RTM_GETROUTE, NLM_F_DUMP, RouteDumpRequest(index),
                       std::chrono::seconds(2));
  ASSERT_TRUE(routes) << routes.error().text();
  EXPECT_EQ(HostRoutesOf(*routes, index), std::vector<uint32_t>{0x0af00005});
  // The raw answers are counted, since HostRoutesOf would hide extra ones by picking out its own.
  EXPECT_EQ(routes->size(), 1u);  // not the others, not table 100
  auto addresses = s->Ask(RTM_GETADDR, NLM_F_DUMP, AddressDumpRequest(index),
                          std::chrono::seconds(2));
  ASSERT_TRUE(addresses) << addresses.error().text();
  ASSERT_EQ(addresses->size(), 1u);
  EXPECT_EQ(HostAddressesOf(*addresses, index),
            std::vector<uint32_t>{0x0af00001});

  auto reader = HostReader::Open();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->HostRoutes(index), std::vector<uint32_t>{0x0af00005});
  testing_support::DeleteLink("vn-center");
  auto gone = reader->HostRoutes(index);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ENODEV)) << gone.error().text();
  EXPECT_TRUE(reader->HostAddresses(index).error().Is(ENODEV));
}

TEST_F(Kernel, NotificationsArriveForOurLinkAndTable) {
  const Watched w{if_nametoindex("vn-center"), "vn-center", NFPROTO_INET,
                  "velnor_connect_gateway"};
  auto route = Socket::Open(NETLINK_ROUTE,
                            {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                             RTNLGRP_IPV4_ROUTE});
  auto filter = Socket::Open(NETLINK_NETFILTER, {NFNLGRP_NFTABLES});
  ASSERT_TRUE(route && filter);
  // Counts the messages that concern w among those queued now. Drain does not wait, so the count
  // relies on Sh returning only after its command has ended. Each judgement is a bool and adds 0
  // or 1.
  auto concerned = [&](Socket& s, bool is_filter) {
    std::vector<Message> got;
    EXPECT_TRUE(s.Drain(got));
    int n = 0;
    for (const auto& m : got) {
      n += is_filter ? FilterNotificationConcerns(m, w)
                     : RouteNotificationConcerns(m, w);
    }
    return n;
  };
  // Only what came after the subscription is queued.
  Sh("ip link set vn-peer mtu 1400");
  EXPECT_EQ(concerned(*route, false), 0);
  Sh("ip link set vn-center mtu 1400");
  EXPECT_GE(concerned(*route, false), 1);
  Sh("ip link set vn-center up && ip address add 10.240.0.1/32 dev vn-center"
     " && ip route replace 10.240.0.5/32 dev vn-center");
  EXPECT_GE(concerned(*route, false), 3);

  Sh("nft add table inet other");
  EXPECT_EQ(concerned(*filter, true), 0);
  Sh("nft add table inet velnor_connect_gateway");
  // Exactly 1: the NEWTABLE message counts, the NEWGEN that closes the batch does not.
  EXPECT_EQ(concerned(*filter, true), 1);
  Sh("nft flush ruleset");
  EXPECT_GE(concerned(*filter, true), 1);
}

// A dump given up part way (no answer in time) is still running in the
// kernel for that socket; the next request must not be refused as busy.
TEST_F(Kernel, ARequestAfterADumpGivenUpIsAnswered) {
  Sh("ip link set vn-peer up");
  {
    FILE* batch = ::popen("ip -batch -", "w");
    ASSERT_NE(batch, nullptr);
    for (int i = 0; i < 5000; ++i) {
      std::fprintf(batch, "route add 100.64.%d.%d/32 dev vn-peer\n", i / 256,
                   i % 256);
    }
    ASSERT_EQ(::pclose(batch), 0);
  }
  auto s = Socket::Open(NETLINK_ROUTE);
  ASSERT_TRUE(s);
  rtmsg h{};
  h.rtm_family = AF_INET;
  // With a timeout of 0 the request is still sent, then the deadline check fails before the first
  // poll. No answer is read and stale_ stays true, which is the state the next Ask has to recover
  // from.
  auto given_up = s->Ask(RTM_GETROUTE, NLM_F_DUMP, Head(h),
                         std::chrono::milliseconds(0));
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().Is(ETIMEDOUT));
  auto next = s->Ask(RTM_GETROUTE, NLM_F_DUMP, Head(h), std::chrono::seconds(2));
  ASSERT_TRUE(next) << next.error().text();
  // Routes other than the 5000 may be in the dump, so this is a lower bound.
  EXPECT_GE(next->size(), 5000u);
}

// A flood of notifications (route churn elsewhere on the host) is read a
// bounded part at a time, so the io thread that reads them comes back to
// its other work; nothing is lost between the parts.
TEST_F(Kernel, ANotificationFloodIsReadInBoundedParts) {
  // Subscribed before the routes are added, so that each of them is announced to this socket. The
  // queue has to hold all 500 until the first Drain, or ENOBUFS would make it return false.
  auto route = Socket::Open(NETLINK_ROUTE, {RTNLGRP_IPV4_ROUTE});
  ASSERT_TRUE(route);
  Sh("ip link set vn-peer up");
  constexpr int kRoutes = 500;
  {
    FILE* batch = ::popen("ip -batch -", "w");
    ASSERT_NE(batch, nullptr);
    for (int i = 0; i < kRoutes; ++i) {
      std::fprintf(batch, "route add 100.64.%d.%d/32 dev vn-peer\n", i / 256,
                   i % 256);
    }
    ASSERT_EQ(::pclose(batch), 0);
  }
  std::vector<Message> got;
  // One call stops at kDrainDatagrams, 64 datagrams. With one route in each, 500 need 8 calls: 7
  // take 448 and the last takes 52.
  EXPECT_TRUE(route->Drain(got));
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), static_cast<size_t>(kRoutes));
  // calls starts at 1 for the Drain above. The limit of 100 ends the loop if messages are missing,
  // as Drain on an empty queue returns true at once.
  for (int calls = 1; got.size() < kRoutes && calls < 100; ++calls) {
    EXPECT_TRUE(route->Drain(got));
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kRoutes));
}

}  // namespace
}  // namespace netlink
