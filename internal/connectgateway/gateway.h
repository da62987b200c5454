// The Gateway: the one object that talks to the hub. It admits exchange
// requests from listed peers and forwards them to the hub (ServeHTTP), and
// runs the synchronisation passes that replace the allowed-peer set
// (Reconcile).
//
// Threads: ServeHTTP runs on many connection coroutines at once; Reconcile
// runs on the main thread, one pass at a time (see reconcile.h). The
// allowed-peer set guards itself; every other field is fixed by New.
#ifndef VELNOR_INTERNAL_CONNECTGATEWAY_GATEWAY_H_
#define VELNOR_INTERNAL_CONNECTGATEWAY_GATEWAY_H_

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/connectgateway/allowedpeers.h"
#include "internal/connectgateway/forwarding.h"
#include "internal/connectgateway/hub_url.h"
#include "internal/connectgateway/limits.h"
#include "internal/connectgateway/reconcile.h"
#include "internal/connectprotocol/protocol.h"
#include "internal/context/context.h"
#include "internal/errors/error.h"
#include "internal/httpserver/server.h"
#include "internal/hubtransport/transport.h"
#include "internal/metrics/metrics.h"

namespace connectgateway {

class Gateway;

// Checks the configured hub URL (see ParseHub) and key (not empty) and
// builds the Gateway: the shared transport to the hub, an empty
// allowed-peer set and the hub client; the passes' hub requests run on
// `ex`. Contacts nothing. Every
// refusal is "CONNECT_GATEWAY_CONFIG_INVALID". `opts` exists for tests;
// `limits` bounds what the exchanges may hold of the hub. Exchanges and
// refusals are counted in `metrics` when it is not null; it must outlive
// the Gateway.
Result<std::unique_ptr<Gateway>> New(std::string_view hub, std::string_view key,
                                     ApplyFn apply,
                                     boost::asio::any_io_executor ex,
                                     hubtransport::Options opts = {},
                                     Limits limits = {},
                                     metrics::Registry* metrics = nullptr);

class Gateway {
 public:
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The request handler. Admits only a POST to /exchange/session,
  // /exchange/challenge or /exchange/sample, written canonically without a
  // query and with a declared length below 2^63, from a peer whose address
  // is in Peers(); forwards it to the hub under the rules of forwarding.h
  // (body limited to kMaxBodyBytes) and relays the answer. An exchange
  // beyond its device's share (fairshare::Bounds::exchanges in flight) or
  // beyond the hub connections the exchanges may hold (Limits) gets 503
  // CONNECT_CENTRE_UNAVAILABLE without touching the hub. Every
  // reply carries "Cache-Control: no-store" (an interim answer from the hub
  // takes the prepared header with it, so the final reply then has only
  // the hub's); refusals get a JSON error reply (400 BAD_REQUEST, 404
  // NOT_FOUND, 403 FORBIDDEN), forwarding failures before the answer 503
  // CONNECT_CENTRE_UNAVAILABLE. A body past the limit fails forwarding
  // with 503 and "Connection: close".
  //
  // Counted in the metrics: each refusal by its reason; each admitted
  // exchange by endpoint and the status class the device got (a refusal
  // for a bound among them, as 5xx), the time to the hub's answer head and
  // the body bytes passed each way.
  boost::asio::awaitable<void> ServeHTTP(httpserver::ResponseWriter& w,
                                         httpserver::Request& r);

  // One synchronisation pass (see Reconciler). Call from the main
  // thread.
  Result<void> Reconcile(const ctx::Context& ctx) {
    return reconciler->Reconcile(ctx);
  }

  // The allowed-peer set, which only Reconcile replaces outside tests.
  AllowedPeers& Peers() { return peers; }
  const AllowedPeers& Peers() const { return peers; }

  // The text of the last accepted peer list, empty before the first.
  // Call from the main thread.
  const std::string& Fingerprint() const { return reconciler->Fingerprint(); }

  // The hub connections of the shared transport. Any thread.
  hubtransport::Transport::Counts HubConnections() const {
    return transport->Connections();
  }

 private:
  friend Result<std::unique_ptr<Gateway>> New(std::string_view,
                                              std::string_view, ApplyFn,
                                              boost::asio::any_io_executor,
                                              hubtransport::Options, Limits,
                                              metrics::Registry*);
  Gateway(HubURL hub_url, std::string key, Limits limits,
          metrics::Registry* metrics);

  // A request the gateway answers itself, and why.
  struct Refusal {
    unsigned status;
    std::string_view code;
    metrics::Refusal reason;
  };
  // What one forwarded exchange came to, for the metrics.
  struct Outcome {
    // The status relayed to the peer; 0 when the gateway replied itself.
    unsigned status = 0;
    // From the start of forwarding to the answer's head; none without one.
    std::optional<std::chrono::steady_clock::duration> to_head;
    uint64_t response_bytes = 0;  // answer body bytes handed to the peer
  };

  // Admission: the method, target and length, then the peer's address in
  // the allowed-peer set. nullopt admits the request.
  std::optional<Refusal> Admit(const httpserver::Request& r) const;
  // Sends the request built from `r` and `body` to the hub and relays the
  // answer to `w`, or writes the 503 reply when it cannot. Exactly one
  // final reply, or an aborted connection once the reply had begun.
  boost::asio::awaitable<Outcome> Forward(httpserver::ResponseWriter& w,
                                          httpserver::Request& r,
                                          ForwardedBody& body);
  // The 503 CONNECT_CENTRE_UNAVAILABLE reply of a forwarding failure; with
  // "Connection: close" when the body went past its limit (the rest of it
  // stays unread).
  boost::asio::awaitable<void> Unavailable(httpserver::ResponseWriter& w,
                                           const ForwardedBody& body);

  // Counts a refusal, when counting.
  void Refused(metrics::Refusal reason);

  // Writes the line on the exchanges' hub connections all being in use, at
  // most once a minute.
  void ReportBudgetSpent();

  // Writes the JSON error reply {"error":{"code":"<code>"}} and a line feed
  // with `status`. Failures to write are ignored.
  boost::asio::awaitable<void> fail(httpserver::ResponseWriter& w,
                                    unsigned status, std::string_view code);

  AllowedPeers peers;
  const HubURL hub;
  const std::string secret;
  // The hub connections that exchanges hold; the passes' requests are not
  // counted in it.
  hubtransport::ConnectionBudget budget;
  // When the budget was last reported spent (steady clock, nanoseconds).
  std::atomic<int64_t> budget_reported{std::numeric_limits<int64_t>::min()};
  // Null when nothing is counted.
  metrics::Registry* const counted;
  // The passes and the exchanges share one transport.
  std::shared_ptr<hubtransport::Transport> transport;
  std::unique_ptr<Reconciler> reconciler;
};

}  // namespace connectgateway

#endif  // VELNOR_INTERNAL_CONNECTGATEWAY_GATEWAY_H_
