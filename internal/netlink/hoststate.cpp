/*
 * Reads a link, its host addresses and routes, and an nftables table from the kernel over netlink,
 * and tells which change notifications concern them. HostReader builds a request, asks it on its
 * route or filter socket and hands the answers to functions that need no socket. Those functions
 * check types and attributes again, so answers about other objects do no harm. Something that does
 * not exist is an empty optional, while a failed request is an error.
 */
#include "internal/netlink/hoststate.h"

// glibc's socket headers before the kernel's, which defer to them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace netlink {
namespace {

constexpr auto kAnswerTime = std::chrono::milliseconds(2000);
// Dumps disturbed by a change are asked again this often before giving up.
constexpr int kDumpAttempts = 5;
// Every nftables message about an object names the object's table first.
constexpr uint16_t kTableAttribute = 1;

// Copies the header out instead of casting, because the payload need not be aligned for it. On
// false h is left unset and must not be read.
template <class Header>
bool Head(std::string_view payload, Header& h) {
  if (payload.size() < sizeof h) return false;
  std::memcpy(&h, payload.data(), sizeof h);
  return true;
}

// A payload too short for the header gives an empty region, in which lookups find nothing.
template <class Header>
std::string_view AttributesAfter(std::string_view payload) {
  return payload.size() < NLMSG_ALIGN(sizeof(Header))
             ? std::string_view()
             : payload.substr(NLMSG_ALIGN(sizeof(Header)));
}

// Pads to the netlink alignment so that attributes can be appended directly; AttributesAfter skips
// the same length when reading.
template <class Header>
std::string Bytes(const Header& h) {
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

// An nfnetlink message type holds the subsystem in its high byte and the message in its low byte.
bool IsNftables(uint16_t type) {
  return (type >> 8) == NFNL_SUBSYS_NFTABLES;
}

uint16_t Nftables(uint16_t msg) {
  return static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | msg);
}

// The nftables object answers of `family` whose table is `name`.
bool InTable(const Message& m, std::string_view name) {
  auto table = Find(AttributesAfter<nfgenmsg>(m.payload), kTableAttribute);
  return table && Text(*table) == name;
}

// The message's type and attributes, the family header and the attributes
// of `skip` left out.
void AppendObject(std::string& out, const Message& m, uint16_t skip) {
  out.append(reinterpret_cast<const char*>(&m.type), sizeof m.type);
  for (const auto& a : Attributes(AttributesAfter<nfgenmsg>(m.payload))) {
    if (a.type != skip) out += EncodeAttribute(a.type, a.data);
  }
}

}  // namespace

bool RouteNotificationConcerns(const Message& m, const Watched& w) {
  switch (m.type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      ifinfomsg h;
      if (!Head(m.payload, h)) return false;
      // The index catches a rename of the watched link. The name, tried next, catches a link
      // created anew under that name with another index.
      if (static_cast<uint32_t>(h.ifi_index) == w.link_index) return true;
      auto name = Find(AttributesAfter<ifinfomsg>(m.payload), IFLA_IFNAME);
      return name && Text(*name) == w.link_name;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      ifaddrmsg h;
      return Head(m.payload, h) && h.ifa_family == AF_INET &&
             h.ifa_index == w.link_index;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      rtmsg h;
      if (!Head(m.payload, h) || h.rtm_family != AF_INET) return false;
      auto oif = Find(AttributesAfter<rtmsg>(m.payload), RTA_OIF);
      return oif && U32(*oif) == w.link_index;
    }
    default:
      return false;
  }
}

bool FilterNotificationConcerns(const Message& m, const Watched& w) {
  // A new-generation message names no table: its attribute 1 is the generation number, which
  // InTable would read as a name.
  if (!IsNftables(m.type) || (m.type & 0xff) == NFT_MSG_NEWGEN) return false;
  nfgenmsg h;
  return Head(m.payload, h) && h.nfgen_family == w.table_family &&
         InTable(m, w.table_name);
}

std::optional<LinkState> ParseLink(const Message& m) {
  ifinfomsg h;
  if (m.type != RTM_NEWLINK || !Head(m.payload, h)) return std::nullopt;
  LinkState s;
  s.index = static_cast<uint32_t>(h.ifi_index);
  s.up = (h.ifi_flags & IFF_UP) != 0;
  auto mtu = Find(AttributesAfter<ifinfomsg>(m.payload), IFLA_MTU);
  // A link without a readable MTU counts as unparsed rather than getting a made-up value.
  if (!mtu || !U32(*mtu)) return std::nullopt;
  s.mtu = *U32(*mtu);
  return s;
}

// Keeps only /32 IPv4 addresses on the given link. They are sorted, so two readings of the same
// set compare equal whatever order the kernel answered in.
std::vector<uint32_t> HostAddressesOf(const std::vector<Message>& answers,
                                      uint32_t index) {
  std::vector<uint32_t> out;
  for (const auto& m : answers) {
    ifaddrmsg h;
    if (m.type != RTM_NEWADDR || !Head(m.payload, h)) continue;
    if (h.ifa_family != AF_INET || h.ifa_index != index ||
        h.ifa_prefixlen != 32) {
      continue;
    }
    auto region = AttributesAfter<ifaddrmsg>(m.payload);
    // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the link's own address, so
    // the local one is tried first.
    auto local = Find(region, IFA_LOCAL);
    if (!local) local = Find(region, IFA_ADDRESS);
    if (auto a = local ? U32Network(*local) : std::nullopt) out.push_back(*a);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint32_t> HostRoutesOf(const std::vector<Message>& answers,
                                   uint32_t index) {
  std::vector<uint32_t> out;
  for (const auto& m : answers) {
    rtmsg h;
    if (m.type != RTM_NEWROUTE || !Head(m.payload, h)) continue;
    if (h.rtm_family != AF_INET || h.rtm_dst_len != 32 ||
        h.rtm_type != RTN_UNICAST) {
      continue;
    }
    auto region = AttributesAfter<rtmsg>(m.payload);
    uint32_t table = h.rtm_table;
    // The header's table field is one byte wide. Larger table numbers fit only in this attribute,
    // so it wins when present.
    if (auto t = Find(region, RTA_TABLE); t && U32(*t)) table = *U32(*t);
    auto oif = Find(region, RTA_OIF);
    auto dst = Find(region, RTA_DST);
    // A route with no single outgoing link, or with no destination, is passed over.
    if (table != RT_TABLE_MAIN || !oif || U32(*oif) != index || !dst) continue;
    if (auto a = U32Network(*dst)) out.push_back(*a);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The index asks the kernel to filter the dump. A kernel without strict dump checking may ignore
// it, which is why HostAddressesOf tests the index again.
std::string AddressDumpRequest(uint32_t index) {
  ifaddrmsg h{};
  h.ifa_family = AF_INET;
  h.ifa_index = index;
  return Bytes(h);
}

std::string RouteDumpRequest(uint32_t index) {
  rtmsg h{};
  h.rtm_family = AF_INET;
  h.rtm_table = RT_TABLE_MAIN;
  h.rtm_type = RTN_UNICAST;
  // RTA_OIF is in host byte order, so the index is copied as it lies in memory.
  return Bytes(h) +
         EncodeAttribute(RTA_OIF, std::string_view(
                                      reinterpret_cast<const char*>(&index),
                                      sizeof index));
}

// Joins the objects' raw attributes in the order tables, chains, rules. The result is meant for
// comparing for equality, and a change in the order of rules changes it too.
std::string TableFingerprint(const std::vector<Message>& table,
                             const std::vector<Message>& chains,
                             const std::vector<Message>& rules,
                             std::string_view name) {
  std::string out;
  for (const auto* list : {&table, &chains, &rules}) {
    // Chain counters grow with traffic and would make an untouched table look changed. For the
    // other lists 0, the unspecified attribute type, stands for skipping nothing.
    const uint16_t skip = list == &chains ? NFTA_CHAIN_COUNTERS : 0;
    for (const auto& m : *list) {
      if (InTable(m, name)) AppendObject(out, m, skip);
    }
  }
  return out;
}

namespace {

// The comment among a table's user data: type-length-value records of a
// byte each for type and length, the comment's type 0 (libnftnl's
// NFTNL_UDATA_TABLE_COMMENT), its value ending in a zero byte.
std::string CommentOf(std::string_view userdata) {
  constexpr uint8_t kComment = 0;
  while (userdata.size() >= 2) {
    const auto type = static_cast<uint8_t>(userdata[0]);
    const auto len = static_cast<uint8_t>(userdata[1]);
    // A record that claims more bytes than remain ends the search, and the comment is then empty.
    // The loop condition keeps the subtraction from going below zero.
    if (userdata.size() - 2 < len) break;
    if (type == kComment) return std::string(Text(userdata.substr(2, len)));
    // Steps over the two header bytes and the value: a record of length 3 takes 5 bytes.
    userdata.remove_prefix(2 + len);
  }
  return {};
}

ChainShape ChainOf(const Message& m) {
  const auto region = AttributesAfter<nfgenmsg>(m.payload);
  ChainShape c;
  if (auto name = Find(region, NFTA_CHAIN_NAME)) c.name = Text(*name);
  if (auto type = Find(region, NFTA_CHAIN_TYPE)) c.type = Text(*type);
  if (auto policy = Find(region, NFTA_CHAIN_POLICY)) {
    c.policy = U32Network(*policy);
  }
  // Only base chains carry a hook. For a regular chain these fields keep their defaults.
  if (auto hook = Find(region, NFTA_CHAIN_HOOK)) {
    if (auto n = Find(*hook, NFTA_HOOK_HOOKNUM)) c.hook = U32Network(*n);
    if (auto p = Find(*hook, NFTA_HOOK_PRIORITY)) {
      // Priorities are signed but travel as 32 unsigned bits in network order: 0xFFFFFF9C becomes
      // -100.
      if (auto v = U32Network(*p)) c.priority = static_cast<int32_t>(*v);
    }
  }
  return c;
}

}  // namespace

TableShape ShapeOf(const std::vector<Message>& table,
                   const std::vector<Message>& chains,
                   const std::vector<Message>& rules, std::string_view name) {
  TableShape shape;
  for (const auto& m : table) {
    nfgenmsg h;
    if (!InTable(m, name) || !Head(m.payload, h)) continue;
    const auto region = AttributesAfter<nfgenmsg>(m.payload);
    shape.family = h.nfgen_family;
    shape.name = name;
    if (auto f = Find(region, NFTA_TABLE_FLAGS)) {
      shape.flags = U32Network(*f).value_or(0);
    }
    if (auto u = Find(region, NFTA_TABLE_USERDATA)) {
      shape.comment = CommentOf(*u);
    }
  }
  // Chains must be collected before the rules are counted, because a rule is matched to its chain
  // by name.
  for (const auto& m : chains) {
    if (InTable(m, name)) shape.chains.push_back(ChainOf(m));
  }
  for (const auto& m : rules) {
    if (!InTable(m, name)) continue;
    auto chain = Find(AttributesAfter<nfgenmsg>(m.payload), NFTA_RULE_CHAIN);
    for (auto& c : shape.chains) {
      if (chain && c.name == Text(*chain)) ++c.rules;
    }
  }
  return shape;
}

// Opens one socket for each netlink family and hands both to the reader. If the second fails, the
// first goes away with its local result.
Result<HostReader> HostReader::Open() {
  auto route = Socket::Open(NETLINK_ROUTE);
  if (!route) return Fail(route.error());
  (void)route->StrictDumps();
  auto filter = Socket::Open(NETLINK_NETFILTER);
  if (!filter) return Fail(filter.error());
  return HostReader(std::move(*route), std::move(*filter));
}

// Repeats the whole dump on EAGAIN and keeps nothing from a disturbed attempt. Other errors return
// at once, and the fifth EAGAIN goes to the caller. Each attempt gets its own answer time, so a
// call can last longer than one.
Result<std::vector<Message>> HostReader::Dump(Socket& s, uint16_t type,
                                              std::string_view payload) {
  for (int attempt = 1;; ++attempt) {
    auto answers = s.Ask(type, NLM_F_DUMP, payload, kAnswerTime);
    if (answers || !answers.error().Is(EAGAIN) || attempt == kDumpAttempts) {
      return answers;
    }
  }
}

Result<std::optional<LinkState>> HostReader::Link(std::string_view name) {
  ifinfomsg h{};
  h.ifi_family = AF_UNSPEC;
  std::string payload = Bytes(h);
  // The kernel expects the name with its ending zero byte. The header's index stays 0, so the link
  // is looked up by this name.
  payload += EncodeAttribute(IFLA_IFNAME, std::string(name) + '\0');
  auto answers = route_.Ask(RTM_GETLINK, 0, payload, kAnswerTime);
  if (!answers) {
    if (answers.error().Is(ENODEV)) return std::optional<LinkState>();
    return Fail(answers.error());
  }
  for (const auto& m : *answers) {
    if (auto s = ParseLink(m)) return std::optional<LinkState>(*s);
  }
  // The kernel answered, but no message held a usable link, which must not pass for a link that is
  // absent.
  return FailErrno(EBADMSG);
}

Result<std::vector<uint32_t>> HostReader::HostAddresses(uint32_t index) {
  auto answers = Dump(route_, RTM_GETADDR, AddressDumpRequest(index));
  if (!answers) return Fail(answers.error());
  return HostAddressesOf(*answers, index);
}

Result<std::vector<uint32_t>> HostReader::HostRoutes(uint32_t index) {
  auto answers = Dump(route_, RTM_GETROUTE, RouteDumpRequest(index));
  if (!answers) return Fail(answers.error());
  return HostRoutesOf(*answers, index);
}

Result<std::optional<TableState>> HostReader::Table(uint8_t family,
                                                    std::string_view name) {
  nfgenmsg h{};
  h.nfgen_family = family;
  h.version = NFNETLINK_V0;
  const std::string head = Bytes(h);
  const std::string named = EncodeAttribute(kTableAttribute,
                                            std::string(name) + '\0');
  // Asked first and by name, so a missing table is known from ENOENT before any dump is made.
  auto table = filter_.Ask(Nftables(NFT_MSG_GETTABLE), 0, head + named,
                           kAnswerTime);
  if (!table) {
    if (table.error().Is(ENOENT)) return std::optional<TableState>();
    return Fail(table.error());
  }
  // This request carries only the family, so chains of other tables come back too; InTable drops
  // them later.
  auto chains = Dump(filter_, Nftables(NFT_MSG_GETCHAIN), head);
  if (!chains) return Fail(chains.error());
  auto rules = Dump(filter_, Nftables(NFT_MSG_GETRULE), head + named);
  if (!rules) return Fail(rules.error());
  return std::optional<TableState>(
      TableState{TableFingerprint(*table, *chains, *rules, name),
                 ShapeOf(*table, *chains, *rules, name)});
}

}  // namespace netlink
