#include "internal/connectgateway/gateway.h"

#include "internal/errors/codes.h"
#include "internal/fairshare/fairshare.h"
#include "internal/logline/logline.h"

namespace connectgateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto kReportEvery = std::chrono::minutes(1);

// The endpoint of an admitted target (CheckRequest let only the three
// through).
metrics::Endpoint EndpointOf(std::string_view target) {
  if (target == "/exchange/challenge") return metrics::Endpoint::kChallenge;
  if (target == "/exchange/sample") return metrics::Endpoint::kSample;
  return metrics::Endpoint::kSession;
}

}  // namespace

Result<std::unique_ptr<Gateway>> New(std::string_view hub, std::string_view key,
                                     ApplyFn apply, asio::any_io_executor ex,
                                     hubtransport::Options opts,
                                     Limits limits,
                                     metrics::Registry* metrics) {
  auto url = ParseHub(hub);
  if (!url) return Fail(url.error());
  if (key.empty()) return Fail(errors::kGatewayConfigInvalid);

  auto transport =
      std::make_shared<hubtransport::Transport>(url->endpoint, opts);
  std::unique_ptr<Gateway> g(
      new Gateway(std::move(*url), std::string(key), limits, metrics));
  g->transport = transport;
  g->sync = std::make_unique<Synchronisation>(transport, g->hub.host, g->secret,
                                              std::move(apply), g->peers, ex);
  // The Gateway lives as long as the process, so its hooks hold it plainly.
  Gateway* self = g.get();
  g->proxy = std::make_unique<reverseproxy::Proxy>(
      transport,
      [self](const httpserver::Request& in,
             hubtransport::OutgoingRequest& out) {
        Rewrite(in, out, self->hub, self->secret);
        out.budget = &self->budget;
      },
      [self](httpserver::ResponseWriter& w, httpserver::Request&,
             const Error& err) {
        // A body past the limit is left unread on the connection.
        if (err.text() == kBodyTooLarge) {
          w.Header().set(http::field::connection, "close");
          w.CloseAfterReply();
        }
        return self->fail(w, 503, errors::kCentreUnavailable);
      });
  return g;
}

Gateway::Gateway(HubURL hub_url, std::string key, Limits limits,
                 metrics::Registry* metrics)
    : hub(std::move(hub_url)),
      secret(std::move(key)),
      budget(limits.hub_connections,
             [this] {
               Refused(metrics::Refusal::kHubConnections);
               ReportBudgetSpent();
             }),
      counted(metrics) {}

void Gateway::Refused(metrics::Refusal reason) {
  if (counted != nullptr) counted->Refused(reason);
}

void Gateway::ReportBudgetSpent() {
  const int64_t now =
      std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = budget_reported.load(std::memory_order_relaxed);
  const int64_t every =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          kReportEvery)
          .count();
  if (last != std::numeric_limits<int64_t>::min() && now - last < every) {
    return;
  }
  // Of several threads refused at once, the one that moves the time writes.
  if (!budget_reported.compare_exchange_strong(last, now)) return;
  logline::Diagnostic("all " + std::to_string(budget.max()) +
                      " hub connections for exchanges in use; the further "
                      "exchanges get 503");
}

asio::awaitable<void> Gateway::ServeHTTP(httpserver::ResponseWriter& w,
                                         httpserver::Request& r) {
  w.Header().set(http::field::cache_control, "no-store");
  switch (detail::CheckRequest(r)) {
    case detail::Verdict::kBadRequest:
      Refused(metrics::Refusal::kBadRequest);
      co_await fail(w, 400, "BAD_REQUEST");
      co_return;
    case detail::Verdict::kNotFound:
      Refused(metrics::Refusal::kNotFound);
      co_await fail(w, 404, "NOT_FOUND");
      co_return;
    case detail::Verdict::kAdmit:
      break;
  }
  auto host = detail::SplitHost(r.remote_addr);
  if (!host || !peers.Admits(*host)) {
    Refused(metrics::Refusal::kForbidden);
    co_await fail(w, 403, "FORBIDDEN");
    co_return;
  }
  const metrics::Endpoint endpoint = EndpointOf(r.target);
  // Counted until the answer is relayed; the refusal is reported (and
  // counted by the ledger).
  auto in_flight = fairshare::InFlight::Begin(r.device);
  if (!in_flight) {
    if (counted != nullptr) counted->Exchange(endpoint, 503);
    co_await fail(w, 503, errors::kCentreUnavailable);
    co_return;
  }
  ForwardedBody body(r.body);
  const reverseproxy::Relayed relayed = co_await proxy->ServeHTTP(w, r, body);
  if (counted != nullptr) {
    // A reply of the gateway's own after a forwarding failure is a 503.
    counted->Exchange(endpoint, relayed.status != 0 ? relayed.status : 503);
    if (relayed.to_head) counted->AnswerHead(endpoint, *relayed.to_head);
    counted->Relayed(body.Passed(), relayed.response_bytes);
  }
}

asio::awaitable<void> Gateway::fail(httpserver::ResponseWriter& w,
                                    unsigned status, std::string_view code) {
  if (w.HeaderWritten()) {
    w.Abort();
    co_return;
  }
  std::string body = R"({"error":{"code":")" + std::string(code) + "\"}}\n";
  w.Header().set(http::field::content_type, "application/json");
  w.Header().set(http::field::content_length, std::to_string(body.size()));
  auto started = co_await w.WriteHeader(status);
  if (started) (void)co_await w.Write(asio::buffer(body));
}

}  // namespace connectgateway
