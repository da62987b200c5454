// How many hub connections the devices' exchanges may hold at once: a
// bound kept under what the host allows, so that the peer-list request of
// a synchronisation pass, which is not counted, always finds a connection.
// (What one device may hold is in internal/fairshare.)
#ifndef VELNOR_INTERNAL_CONNECTGATEWAY_LIMITS_H_
#define VELNOR_INTERNAL_CONNECTGATEWAY_LIMITS_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace connectgateway {

struct Limits {
  // Hub connections held by exchanges at once; an exchange beyond it gets
  // 503 CONNECT_CENTRE_UNAVAILABLE without touching the hub.
  size_t hub_connections = std::numeric_limits<size_t>::max();
};

// Where the kernel keeps the range of source ports it picks from for
// outgoing connections, and the range it holds by default.
inline constexpr const char* kLocalPortRangePath =
    "/proc/sys/net/ipv4/ip_local_port_range";
inline constexpr size_t kDefaultLocalPorts = 60999 - 32768 + 1;

// The number of ports in the range at `path` ("32768\t60999"); nullopt when
// the file cannot be read or does not hold two ascending port numbers.
std::optional<size_t> LocalPorts(const std::string& path = kLocalPortRangePath);

// The bound on the hub connections of exchanges on a host that has `ports`
// source ports towards the hub's address and lets the process hold
// `descriptors` open: three quarters of the ports (the rest stays for the
// peer-list requests, the idle connections and the ports that the kernel
// keeps for a minute after the gateway closed a connection), and no more
// than half the descriptors left after a reserve for everything else (each
// exchange also holds its peer's connection). At least 1.
size_t HubConnectionBound(size_t ports, uint64_t descriptors);

// The bound for this process as it runs: LocalPorts (kDefaultLocalPorts
// when unreadable) and the soft limit on open descriptors.
Limits HostLimits();

}  // namespace connectgateway

#endif  // VELNOR_INTERNAL_CONNECTGATEWAY_LIMITS_H_
