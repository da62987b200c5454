// The peer model shared by the whole service: the Device record, peer lists,
// and the three address pools with their gateway addresses. Data only.
#ifndef VELNOR_INTERNAL_CONNECTPROTOCOL_PROTOCOL_H_
#define VELNOR_INTERNAL_CONNECTPROTOCOL_PROTOCOL_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netaddr/netaddr.h"

namespace connectprotocol {

// One remote device admitted to the tunnel. Field order is the member order
// of its JSON form; the JSON names are in protocol_json.h.
struct Device {
  std::string ID;              // id
  std::string Name;            // name (carried)
  std::string SiteID;          // site_id (carried)
  std::string SiteName;        // site_name (carried)
  std::string EnterpriseID;    // enterprise_id (carried)
  std::string EnterpriseName;  // enterprise_name (carried)
  std::string PublicKey;       // public_key (carried; not the tunnel key)
  std::string AWGPublicKey;    // awg_public_key: base64 of 32 bytes
  std::string Address;         // address: dotted-decimal IPv4 in a pool
  std::string Exchange;        // exchange: the gateway address of that pool
  bool Revoked = false;        // revoked

  friend bool operator==(const Device&, const Device&) = default;
};

// An ordered list of devices that tells an absent list (JSON null) from an
// empty one ([]). A default PeerList is the empty list.
struct PeerList {
  std::vector<Device> devices;
  bool absent = false;

  static PeerList Absent() { return PeerList{{}, true}; }
  friend bool operator==(const PeerList&, const PeerList&) = default;
};

// The address pools, in this order.
inline constexpr std::array<std::string_view, 3> Pools = {
    "10.240.0.0/16", "172.30.0.0/16", "192.168.240.0/20"};

// A pool parsed once: its prefix, base address and gateway address (base + 1).
struct Pool {
  netaddr::Prefix prefix;
  netaddr::Addr base;
  netaddr::Addr gateway;
  std::string gateway_text;  // "10.240.0.1"
};

// The pools of `Pools`, parsed, in the same order.
const std::array<Pool, 3>& ParsedPools();

// The pool that contains `a` (IPv4 only: IPv6, IPv4-mapped and zoned
// addresses lie in no pool), or nullptr.
const Pool* PoolOf(const netaddr::Addr& a);

}  // namespace connectprotocol

#endif  // VELNOR_INTERNAL_CONNECTPROTOCOL_PROTOCOL_H_
