// Bringing the host in line with one peer list: the tunnel configuration
// text, its hand-over to the AmneziaWG tool, one host route per device,
// removal of stale host routes, and the record of the list in peers.json.
//
// Everything here runs on the service's main thread only (startup, then one
// synchronisation pass at a time); nothing is locked and nothing is kept
// between calls. The functions that start programs do so through exec::Run
// under the caller's context, one program at a time.
#ifndef VELNOR_INTERNAL_CONNECTGATEWAY_RUNTIME_H_
#define VELNOR_INTERNAL_CONNECTGATEWAY_RUNTIME_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/connectprotocol/protocol.h"
#include "internal/context/context.h"
#include "internal/errors/error.h"
#include "internal/exec/exec.h"

namespace connectgateway {

// The AmneziaWG tunnel interface the gateway serves on, configures, and
// routes its devices through.
inline constexpr const char* kTunnelInterface = "vn-center";

// The complete tunnel configuration of vn-center: the interface section with
// `privateKey` and the fixed port and obfuscation settings, then one peer
// section per device, in list order, with its awg_public_key and
// address + "/32". Key texts and addresses are copied verbatim; addresses are
// not examined. Fails with "CONNECT_GATEWAY_KEY_INVALID" when the private
// key fails validKey (peerlist.h; no device is examined), else with
// "CONNECT_PEER_KEY_INVALID" at the first device whose key fails.
Result<std::string> Render(std::string_view privateKey,
                           const connectprotocol::PeerList& devices);

// Makes the host match `devices`, stopping at the first failure:
//   1. Render; its error unchanged, nothing touched;
//   2. the state directory `dir` checked as statefile::Write would check it
//      ("untrusted state directory" or the lstat error), before the private
//      key is written anywhere or any program runs;
//   3. `<dir>/.peers-<random>` created exclusively with mode 0600, the text
//      written and closed (file-system errors unchanged); the file is
//      removed on every way out;
//   4. `awg syncconf vn-center <file>`: "CONNECT_PEER_APPLY_FAILED";
//   5. `ip route replace <address>/32 dev vn-center` per device, in list
//      order: "CONNECT_PEER_ROUTE_FAILED";
//   6. `ip -j -4 route show dev vn-center`: "CONNECT_PEER_ROUTE_FAILED";
//   7. removeStaleRoutes over that listing;
//   8. statefile::Write of `devices` to `<dir>/peers.json`; its result is
//      the result.
// peers.json therefore only ever holds a list that was fully applied. A
// failure after step 3 can leave the host partly changed; the caller repeats
// the whole Apply later. Every program runs under `ctx`.
Result<void> Apply(const ctx::Context& ctx, const std::string& dir,
                   const std::string& key,
                   const connectprotocol::PeerList& devices,
                   const exec::Programs& programs = {});

// The destinations of the route listing `body` (the JSON output of
// `ip -j -4 route show dev vn-center`) that are stale for `devices`, in
// listing order: /32 routes (a destination without a prefix length counts
// as /32) to an address inside a pool that is neither the pool's gateway
// address nor the address of a listed device. Each is returned with its
// "/32". Other prefix lengths, addresses outside the pools, and words such as
// "default" are never stale.
//
// `body` is read as a JSON array of objects of which only the member `dst`
// (matched exactly, else without regard to case) is read, by our lenient
// reading rules: top-level null is an empty listing; a null element, a
// missing or null `dst` give an empty destination, which is skipped. Any
// other shape, a `dst` that is not a text, text that is not JSON, or bytes
// other than white space after the array give
// "CONNECT_ROUTE_INVENTORY_INVALID".
Result<std::vector<std::string>> staleRoutes(
    std::string_view body, const connectprotocol::PeerList& devices);

// Deletes the stale routes of `body` (`ip route delete <dst> dev vn-center`)
// in byte-wise ascending order of their texts. Errors: those of staleRoutes;
// "CONNECT_PEER_ROUTE_FAILED" at the first failed delete, after which
// nothing more is deleted.
Result<void> removeStaleRoutes(const ctx::Context& ctx, std::string_view body,
                               const connectprotocol::PeerList& devices,
                               const exec::Programs& programs = {});

// The list last recorded by Apply in `<dir>/peers.json`, read under the
// trusted-file rules without a size limit. A missing file, or a missing
// directory on its path, gives an empty list and no error; so does a file
// holding null or []. Any other failure (an untrusted file, a file-system
// error, JSON that does not decode) is returned unchanged.
Result<connectprotocol::PeerList> LastPeers(const std::string& dir);

}  // namespace connectgateway

#endif  // VELNOR_INTERNAL_CONNECTGATEWAY_RUNTIME_H_
