// The hub URL as the gateway accepts it: plain HTTP to a literal private IP
// address, written as a bare origin. Pure functions, safe from any thread.
#ifndef VELNOR_INTERNAL_CONNECTGATEWAY_HUB_URL_H_
#define VELNOR_INTERNAL_CONNECTGATEWAY_HUB_URL_H_

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/hubtransport/transport.h"

namespace connectgateway {

// An accepted hub URL. It has no user information, path, query or fragment.
struct HubURL {
  // "http://" followed by the host and port exactly as configured (an IPv6
  // zone included, a bare trailing "#" dropped): "http://10.20.0.5:8080".
  // Request URLs are this text followed by a path.
  std::string text;
  // The Host header value: host and port as configured, without the IPv6
  // zone: "10.20.0.5:8080", "[fd00::1]:9000", "10.1.2.3:" for an empty port.
  std::string host;
  // Where connections go: the address (IPv4-mapped IPv6 as IPv4, a zone as
  // the scope id) and the port, 80 when none or an empty one was written.
  // A written port above 65535 is accepted, as the configuration check does
  // not look at the network, and becomes port 0: nothing can listen on port
  // 0, so every connection attempt to it fails and the hub requests fail
  // like those to any unreachable hub.
  hubtransport::Endpoint endpoint;
};

// Checks `hub` and returns its parts, or "CONNECT_GATEWAY_CONFIG_INVALID".
// Accepted: scheme "http" in any letter case, "//", a host that is a
// dotted-decimal IPv4 address (no leading zeros) or a bracketed IPv6
// address with an optional zone written "%25" + name, an optional ":" with
// decimal digits (possibly none), and optionally a final "#". The address
// must be private (10/8, 172.16/12, 192.168/16, fc00::/7; IPv4-mapped IPv6
// judged by its IPv4 part). IPv6 without brackets and host names are
// refused.
Result<HubURL> ParseHub(std::string_view hub);

}  // namespace connectgateway

#endif  // VELNOR_INTERNAL_CONNECTGATEWAY_HUB_URL_H_
