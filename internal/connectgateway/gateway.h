// The Gateway: the one object that talks to the hub. It admits exchange
// requests from listed peers and forwards them to the hub (ServeHTTP), and
// runs the synchronisation passes that replace the allowed-peer set
// (Reconcile).
//
// Threads: ServeHTTP runs on many connection coroutines at once; Reconcile
// runs on the main thread, one pass at a time, never on an io thread (it
// waits for its hub request on `executor_`). The allowed-peer set guards
// itself; every other field is fixed by New, except `fingerprint` and
// `accepted_answer`, which only Reconcile touches.
#ifndef VELNOR_INTERNAL_CONNECTGATEWAY_GATEWAY_H_
#define VELNOR_INTERNAL_CONNECTGATEWAY_GATEWAY_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/connectgateway/allowedpeers.h"
#include "internal/connectgateway/forwarding.h"
#include "internal/connectgateway/hub_url.h"
#include "internal/connectprotocol/protocol.h"
#include "internal/context/context.h"
#include "internal/errors/error.h"
#include "internal/httpserver/server.h"
#include "internal/hubtransport/transport.h"
#include "internal/reverseproxy/proxy.h"

namespace connectgateway {

// The largest peer-list answer a pass reads from the hub (32 MiB); a longer
// body fails the pass with "CONNECT_PEER_LIST_INVALID".
inline constexpr size_t kMaxPeerListBytes = 33554432;

// The apply operation: makes the host match an accepted peer list.
using ApplyFn = std::function<Result<void>(const ctx::Context&,
                                           const connectprotocol::PeerList&)>;

class Gateway;

// Checks the configured hub URL (see ParseHub) and key (not empty) and
// builds the Gateway: the shared transport to the hub, an empty
// allowed-peer set, the hub client and the proxy; the passes' hub requests
// run on `ex`. Contacts nothing. Every
// refusal is "CONNECT_GATEWAY_CONFIG_INVALID". `opts` exists for tests.
Result<std::unique_ptr<Gateway>> New(std::string_view hub, std::string_view key,
                                     ApplyFn apply,
                                     boost::asio::any_io_executor ex,
                                     hubtransport::Options opts = {});

class Gateway {
 public:
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The request handler. Admits only a POST to /exchange/session,
  // /exchange/challenge or /exchange/sample, written canonically without a
  // query and with a declared length below 2^63, from a peer whose address
  // is in Peers(); forwards it to the hub under the rules of forwarding.h
  // (body limited to kMaxBodyBytes) and relays the answer. Every
  // reply carries "Cache-Control: no-store" (an interim answer from the hub
  // takes the prepared header with it, so the final reply then has only
  // the hub's); refusals get a JSON error reply (400 BAD_REQUEST, 404
  // NOT_FOUND, 403 FORBIDDEN), forwarding failures before the answer 503
  // CONNECT_CENTRE_UNAVAILABLE. A body past the limit fails forwarding
  // with 503 and "Connection: close".
  boost::asio::awaitable<void> ServeHTTP(httpserver::ResponseWriter& w,
                                         httpserver::Request& r);

  // One synchronisation pass (reconcile.cpp). Call from the main thread.
  Result<void> Reconcile(const ctx::Context& ctx);

  // The allowed-peer set, which only Reconcile replaces outside tests.
  AllowedPeers& Peers() { return peers; }
  const AllowedPeers& Peers() const { return peers; }

  // The text of the last accepted peer list, empty before the first.
  // Call from the main thread.
  const std::string& Fingerprint() const { return fingerprint; }

 private:
  friend Result<std::unique_ptr<Gateway>> New(std::string_view,
                                              std::string_view, ApplyFn,
                                              boost::asio::any_io_executor,
                                              hubtransport::Options);
  Gateway(HubURL hub_url, std::string key, ApplyFn apply_fn,
          boost::asio::any_io_executor ex);

  // Writes the JSON error reply {"error":{"code":"<code>"}} and a line feed
  // with `status`. Failures to write are ignored.
  boost::asio::awaitable<void> fail(httpserver::ResponseWriter& w,
                                    unsigned status, std::string_view code);

  AllowedPeers peers;
  const HubURL hub;
  const std::string secret;
  // The hub client and the proxy share one transport, which they own.
  std::unique_ptr<hubtransport::Client> client;
  std::unique_ptr<reverseproxy::Proxy> proxy;
  const ApplyFn apply;  // may be empty
  std::string fingerprint;
  // The hub's answer body whose list `fingerprint` is the text of, once a
  // pass has accepted one. The same bytes decode to the same list, so a pass
  // that receives them again ends there: the unchanged list, the case that
  // repeats every pass, costs one comparison instead of a decode, the
  // checks and an encode. Holds at most kMaxPeerListBytes.
  std::optional<std::string> accepted_answer;
  // The io executor that the passes' hub requests run on.
  const boost::asio::any_io_executor executor_;
};

}  // namespace connectgateway

#endif  // VELNOR_INTERNAL_CONNECTGATEWAY_GATEWAY_H_
