/*
 * Derives the cap on hub connections from two host figures, the source-port range and the soft
 * descriptor limit, by letting the scarcer one decide.
 */
#include "internal/connectgateway/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace connectgateway {
namespace {

// Descriptors kept for what is not an exchange: the listener, the host
// watch, the programs of a pass, idle peer connections.
constexpr uint64_t kDescriptorReserve = 256;

}  // namespace

std::optional<size_t> LocalPorts(const std::string& path) {
  std::ifstream in(path);
  long low = 0, high = 0;
  if (!(in >> low >> high)) return std::nullopt;
  // These checks keep the count between 1 and 65535, so the cast never meets a negative number.
  if (low < 1 || high > 65535 || high < low) return std::nullopt;
  return static_cast<size_t>(high - low + 1);
}

size_t HubConnectionBound(size_t ports, uint64_t descriptors) {
  uint64_t by_ports = ports / 4 * 3;
  // Testing first keeps the unsigned subtraction from wrapping; 1024 descriptors give (1024 - 256)
  // / 2 = 384.
  uint64_t by_descriptors =
      descriptors > kDescriptorReserve ? (descriptors - kDescriptorReserve) / 2
                                       : 0;
  return static_cast<size_t>(
      std::max<uint64_t>(1, std::min(by_ports, by_descriptors)));
}

Limits HostLimits() {
  rlimit files{};
  // Stays in force if getrlimit fails.
  uint64_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    descriptors = files.rlim_cur == RLIM_INFINITY
                      ? std::numeric_limits<uint64_t>::max()
                      : files.rlim_cur;
  }
  Limits limits;
  limits.hub_connections = HubConnectionBound(
      LocalPorts().value_or(kDefaultLocalPorts), descriptors);
  return limits;
}

}  // namespace connectgateway
