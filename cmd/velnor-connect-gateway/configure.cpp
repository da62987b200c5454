/*
 * Runs ip and nft one after another and turns the first fatal failure into that step's error code.
 * The listing's outcome alone steers a later step: it decides what the final nft run is fed.
 */
#include "cmd/velnor-connect-gateway/configure.h"

#include <string>

#include "internal/connectgateway/runtime.h"
#include "internal/connectprotocol/protocol.h"
#include "internal/errors/codes.h"

namespace gatewaycmd {

using connectgateway::kTunnelInterface;

Result<void> configure(const ctx::Context& ctx,
                       const exec::Programs& programs) {
  for (const auto& pool : connectprotocol::ParsedPools()) {
    if (!exec::RunQuiet(ctx, programs.ip,
                        {"address", "replace", pool.gateway_text + "/32", "dev",
                         kTunnelInterface})) {
      return Fail(errors::kAddressSetupFailed);
    }
  }
  if (!exec::RunQuiet(ctx, programs.ip,
                      {"link", "set", kTunnelInterface, "mtu", "1280", "up"})) {
    return Fail(errors::kLinkSetupFailed);
  }

  std::string script;
  auto listing =
      exec::Run(ctx, {programs.nft,
                      {"list", "table", "inet", "velnor_connect_gateway"},
                      std::nullopt,
                      true});
  // A failed listing leaves `script` empty, since deleting a missing table would make nft reject
  // the whole script. A listing that succeeds with no output lacks the marker too and is refused.
  if (listing) {
    if (listing->find(kFirewallMarker) == std::string::npos) {
      return Fail(errors::kFirewallNotOwned);
    }
    script = kFirewallDelete;
  }
  script += kFirewallTable;

  if (!exec::Run(ctx, {programs.nft, {"-f", "-"}, std::move(script), false})) {
    return Fail(errors::kFirewallSetupFailed);
  }
  return {};
}

}  // namespace gatewaycmd
