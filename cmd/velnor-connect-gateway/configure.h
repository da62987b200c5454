// Host setup of the tunnel interface: one gateway address per pool, MTU and
// up state, and our own nftables table.
#ifndef VELNOR_CMD_VELNOR_CONNECT_GATEWAY_CONFIGURE_H_
#define VELNOR_CMD_VELNOR_CONNECT_GATEWAY_CONFIGURE_H_

#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/error.h"
#include "internal/exec/exec.h"

namespace gatewaycmd {

// The text whose presence anywhere in the listing of the table marks it as
// ours: the table's comment.
inline constexpr std::string_view kFirewallMarker =
    R"(comment "Velnor Connect dedicated gateway")";

// Sent before the definition when the table exists and is ours, in the same
// nft run, so the table is replaced whole and hand-made changes are gone.
inline constexpr std::string_view kFirewallDelete =
    "delete table inet velnor_connect_gateway\n";

// Only TCP port 9081 may be reached through the tunnel; nothing is forwarded
// from or into it. Other interfaces are not affected.
inline constexpr std::string_view kFirewallTable =
    "table inet velnor_connect_gateway {\n"
    " comment \"Velnor Connect dedicated gateway\"\n"
    " chain input { type filter hook input priority -25; policy accept;\n"
    "  iifname \"vn-center\" tcp dport 9081 accept\n"
    "  iifname \"vn-center\" drop\n"
    " }\n"
    " chain forward { type filter hook forward priority -25; policy accept;\n"
    "  iifname \"vn-center\" drop\n"
    "  oifname \"vn-center\" drop\n"
    " }\n"
    "}\n";

// Prepares vn-center, in this order, each step only after the previous one
// succeeded:
//   1. `ip address replace <gateway>/32 dev vn-center` for each pool, in pool
//      order; a failure gives "CONNECT_ADDRESS_SETUP_FAILED" and leaves the
//      remaining pools undone;
//   2. `ip link set vn-center mtu 1280 up`: "CONNECT_LINK_SETUP_FAILED";
//   3. `nft list table inet velnor_connect_gateway`, its output read: when it
//      succeeds without the marker the table is someone else's and we stop
//      with "CONNECT_FIREWALL_NOT_OWNED", leaving it untouched; when it fails
//      (usually: no such table) that is no error;
//   4. `nft -f -` fed the delete line and the table when the table is ours,
//      the table alone otherwise: "CONNECT_FIREWALL_SETUP_FAILED".
// Every program runs under `ctx`: none starts once it has ended, and a
// running one is killed when it ends, which fails that step. Nothing is
// undone on failure. Runs on the main thread: at startup, and again in
// each restore of the host guard (hostwatch.h), between passes.
Result<void> configure(const ctx::Context& ctx,
                       const exec::Programs& programs = {});

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_VELNOR_CONNECT_GATEWAY_CONFIGURE_H_
