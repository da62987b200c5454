// The service's side of its metrics: the `metrics` member of the
// configuration (where the metrics listener goes, if anywhere), and how a
// synchronisation pass's outcome is named.
#ifndef VELNOR_CMD_GATEWAY_MONITORING_H_
#define VELNOR_CMD_GATEWAY_MONITORING_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/metrics/metrics.h"

namespace gatewaycmd {

// Where the metrics listener listens.
struct MetricsAddress {
  uint32_t address = 0;  // IPv4, host byte order
  uint16_t port = 0;
};

// The `metrics` member: empty (or absent) means no metrics listener at
// all. Otherwise "A.B.C.D:PORT": an IPv4 address as netaddr::ParseAddr
// takes it and a decimal port 1-65535 without sign or leading zeros. It is
// refused, with "CONNECT_GATEWAY_CONFIG_INVALID", when it does not parse,
// when the address is 0.0.0.0 (every address, vn-center's among them) or
// lies in one of the address pools (vn-center's side of the tunnel), or
// when the port is 9081, the exchanges' port. Pure.
Result<std::optional<MetricsAddress>> ParseMetricsAddress(std::string_view text);

// The result of one pass, from what Reconciler::Reconcile returned and
// whether it called the apply operation (only a changed, valid list is
// applied): a failure after that call is Apply's; before it, the hub was
// unreachable (CONNECT_CENTRE_UNAVAILABLE) or its answer refused (any
// other code: CONNECT_CENTRE_REJECTED, CONNECT_PEER_LIST_INVALID). A
// success applied a changed list or accepted the same one. Pure.
metrics::Pass PassOutcome(const Result<void>& pass, bool applied);

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_MONITORING_H_
