// What the host watcher reads about the host over netlink, without starting
// a program: a link's index, MTU and up flag, the IPv4 /32 addresses and
// host routes on it (rtnetlink), and one nftables table with its chains and
// rules (nfnetlink); and which change notifications concern those.
//
// HostReader belongs to one thread (the service's main thread); the parsing
// functions are pure and used by tests with small fixtures.
#ifndef VELNOR_INTERNAL_NETLINK_HOSTSTATE_H_
#define VELNOR_INTERNAL_NETLINK_HOSTSTATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netlink/netlink.h"

namespace netlink {

// What a notification is judged against.
struct Watched {
  uint32_t link_index = 0;      // the link as found at startup
  std::string link_name;        // its name, to see it made again
  uint8_t table_family = 0;     // NFPROTO_INET
  std::string table_name;
};

// True when an rtnetlink notification is about the watched link: the link
// itself (by index, or a link of that name, which a re-made link has), an
// IPv4 address on it, or an IPv4 route through it.
bool RouteNotificationConcerns(const Message& m, const Watched& w);

// True when an nftables notification (subsystem NFNL_SUBSYS_NFTABLES) adds,
// changes or removes the watched table or anything in it: every such
// message names its table in attribute 1. The closing NEWGEN message, other
// tables and other families are not concerned.
bool FilterNotificationConcerns(const Message& m, const Watched& w);

struct LinkState {
  uint32_t index = 0;
  uint32_t mtu = 0;
  bool up = false;  // IFF_UP, the administrative state
};

// An RTM_NEWLINK answer; nullopt when it is not one or is cut short.
std::optional<LinkState> ParseLink(const Message& m);

// The /32 IPv4 addresses (host byte order) on link `index` among RTM_NEWADDR
// answers, sorted.
std::vector<uint32_t> HostAddressesOf(const std::vector<Message>& answers,
                                      uint32_t index);

// The destinations (host byte order) of /32 IPv4 routes of the main table
// through link `index` among RTM_NEWROUTE answers, sorted.
std::vector<uint32_t> HostRoutesOf(const std::vector<Message>& answers,
                                   uint32_t index);

// The dump requests of the addresses and of the routes of link `index`:
// IPv4, and for routes the main table's unicast routes through the link.
// A socket with StrictDumps gets only those; without it the kernel ignores
// the filter, and HostAddressesOf and HostRoutesOf pick them out.
std::string AddressDumpRequest(uint32_t index);
std::string RouteDumpRequest(uint32_t index);

// A text that changes whenever the table `name` or anything in it changes:
// the table's answer, then its chains' and its rules' answers in the
// kernel's order (other tables' left out), each without the generation
// number of its family header and without the chain counters, which change
// with traffic alone. Handles are part of it, so a table or rule that is
// removed and made again the same way counts as changed.
std::string TableFingerprint(const std::vector<Message>& table,
                             const std::vector<Message>& chains,
                             const std::vector<Message>& rules,
                             std::string_view name);

// What a table does, from its listing: enough to tell whether it is the
// table we installed, which its fingerprint alone cannot (another tool may
// change it between our nft run and our reading of it).
struct ChainShape {
  std::string name;
  std::string type;              // "filter", "nat", "route"
  std::optional<uint32_t> hook;  // NF_INET_LOCAL_IN, ...; base chains only
  std::optional<int32_t> priority;
  std::optional<uint32_t> policy;  // NF_ACCEPT or NF_DROP; base chains only
  int rules = 0;
  bool operator==(const ChainShape&) const = default;
};

struct TableShape {
  uint8_t family = 0;  // NFPROTO_INET, ...
  std::string name;
  uint32_t flags = 0;   // NFT_TABLE_F_DORMANT, ...
  std::string comment;  // the table's comment, as nft keeps it in user data
  std::vector<ChainShape> chains;  // the kernel's order
  bool operator==(const TableShape&) const = default;
};

// The shape of table `name` from the same answers TableFingerprint takes;
// other tables' chains and rules left out. A chain's rules are counted by
// the chain each rule names.
TableShape ShapeOf(const std::vector<Message>& table,
                   const std::vector<Message>& chains,
                   const std::vector<Message>& rules, std::string_view name);

// One reading of a table: both views of the same answers.
struct TableState {
  std::string fingerprint;  // TableFingerprint
  TableShape shape;
  bool operator==(const TableState&) const = default;
};

class HostReader {
 public:
  // Opens one rtnetlink and one nfnetlink socket that only ask; the
  // rtnetlink one with StrictDumps where the kernel has it, so a host with
  // a large routing table is not read whole on every check.
  static Result<HostReader> Open();

  // The link named `name`; nullopt when there is none.
  Result<std::optional<LinkState>> Link(std::string_view name);
  // ENODEV when link `index` is gone (with a kernel that filters dumps).
  Result<std::vector<uint32_t>> HostAddresses(uint32_t index);
  Result<std::vector<uint32_t>> HostRoutes(uint32_t index);
  // The table's fingerprint and shape; nullopt when there is no such table.
  Result<std::optional<TableState>> Table(uint8_t family,
                                          std::string_view name);

 private:
  HostReader(Socket route, Socket filter)
      : route_(std::move(route)), filter_(std::move(filter)) {}
  // Asks again while the kernel reports a dump disturbed by a change.
  Result<std::vector<Message>> Dump(Socket& s, uint16_t type,
                                    std::string_view payload);

  Socket route_;
  Socket filter_;
};

}  // namespace netlink

#endif  // VELNOR_INTERNAL_NETLINK_HOSTSTATE_H_
