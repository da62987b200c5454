/*
 * Turns the configured listener text into an address and port, and a pass's result into its
 * metrics value. The two functions share no state.
 */
#include "cmd/velnor-connect-gateway/monitoring.h"

#include <charconv>

#include "internal/connectprotocol/protocol.h"
#include "internal/errors/codes.h"
#include "internal/netaddr/netaddr.h"

namespace gatewaycmd {
namespace {

constexpr uint16_t kExchangePort = 9081;

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Refusing a leading '0' also refuses port 0. Five characters give at most 99999, which fits v,
  // so "65536" parses and is caught by the range check below.
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first non-digit, so "9181/metrics" is refused only because end
  // falls short of the text's end.
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::optional<MetricsAddress>> ParseMetricsAddress(
    std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The last colon splits: "::1:9181" gives "::1" and "9181", and the is4 test then refuses it.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(errors::kGatewayConfigInvalid);
  }
  auto addr = netaddr::ParseAddr(text.substr(0, colon));
  auto port = ParsePort(text.substr(colon + 1));
  if (!addr || !addr->is4 || !port || *port == kExchangePort) {
    return Fail(errors::kGatewayConfigInvalid);
  }
  // 0.0.0.0 listens on vn-center too; an address of a pool is the tunnel's.
  if (addr->V4() == 0 || connectprotocol::PoolOf(*addr) != nullptr) {
    return Fail(errors::kGatewayConfigInvalid);
  }
  return MetricsAddress{addr->V4(), *port};
}

metrics::Pass PassOutcome(const Result<void>& pass, bool applied) {
  if (pass) return applied ? metrics::Pass::kApplied : metrics::Pass::kUnchanged;
  // Tested before the error text, so kCentreUnavailable returned after the apply call still counts
  // as kApplyFailed.
  if (applied) return metrics::Pass::kApplyFailed;
  if (pass.error().text() == errors::kCentreUnavailable) {
    return metrics::Pass::kHubUnavailable;
  }
  return metrics::Pass::kRefused;
}

}  // namespace gatewaycmd
