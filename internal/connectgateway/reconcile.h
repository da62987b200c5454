// Reconciliation with the hub: one pass fetches the hub's peer list,
// validates it whole, applies a changed list to the host, and only then
// admits its devices.
//
// Threads: Pass runs on the main thread, one pass at a time, never on an
// io thread (it waits for its hub request on the executor it was given).
// The allowed-peer set it publishes to guards itself; everything else here
// is the pass's own.
#ifndef VELNOR_INTERNAL_CONNECTGATEWAY_RECONCILE_H_
#define VELNOR_INTERNAL_CONNECTGATEWAY_RECONCILE_H_

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/connectgateway/allowedpeers.h"
#include "internal/connectprotocol/protocol.h"
#include "internal/context/context.h"
#include "internal/errors/error.h"
#include "internal/hubtransport/transport.h"

namespace connectgateway {

// The largest peer-list answer a pass reads from the hub (32 MiB); a longer
// body fails the pass with "CONNECT_PEER_LIST_INVALID".
inline constexpr size_t kMaxPeerListBytes = 33554432;

// The apply operation: makes the host match an accepted peer list.
using ApplyFn = std::function<Result<void>(const ctx::Context&,
                                           const connectprotocol::PeerList&)>;

class Reconciler {
 public:
  // Passes ask the hub at `host` over `transport` with the gateway key
  // `secret`, apply changed lists with `apply` (may be empty) and publish
  // them to `peers`, which must outlive this object.
  Reconciler(std::shared_ptr<hubtransport::Transport> transport,
             std::string host, std::string secret, ApplyFn apply,
             AllowedPeers& peers, boost::asio::any_io_executor ex);
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // One pass (reconcile.cpp).
  Result<void> Reconcile(const ctx::Context& ctx);

  // The text of the last accepted peer list, empty before the first.
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  hubtransport::Client client_;
  const std::string host_;
  const std::string secret_;
  const ApplyFn apply_;
  AllowedPeers& peers_;
  // The io executor that the passes' hub requests run on.
  const boost::asio::any_io_executor executor_;
  std::string fingerprint_;
  // The hub's answer body whose list `fingerprint_` is the text of, once a
  // pass has accepted one. The same bytes decode to the same list, so a pass
  // that receives them again ends there: the unchanged list, the case that
  // repeats every pass, costs one comparison instead of a decode, the
  // checks and an encode. Holds at most kMaxPeerListBytes.
  std::optional<std::string> accepted_answer_;
};

}  // namespace connectgateway

#endif  // VELNOR_INTERNAL_CONNECTGATEWAY_RECONCILE_H_
