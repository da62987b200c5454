/*
 * Builds the gateway to the hub and serves exchange requests through it. A request is checked,
 * takes a place in its device's share, goes to the hub over the shared transport, and ends with
 * the hub's answer relayed or a JSON error in its stead. ServeHTTP drives this path and records
 * the outcome in the metrics, while Admit, Forward and fail carry out the steps. Exchanges running
 * at once share the peer set, the transport, the connection budget and the atomic time of the last
 * budget report.
 */
#include "internal/connectgateway/gateway.h"

#include "internal/errors/codes.h"
#include "internal/fairshare/fairshare.h"
#include "internal/logline/logline.h"
#include "internal/relay/answer.h"
#include "internal/relay/upgrade.h"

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
                                     hubtransport::Options opts, Limits limits,
                                     metrics::Registry* metrics) {
  auto url = ParseHub(hub);
  if (!url) return Fail(url.error());
  if (key.empty()) return Fail(errors::kGatewayConfigInvalid);

  // The endpoint is read here, before the next statement moves *url into the Gateway.
  auto transport =
      std::make_shared<hubtransport::Transport>(url->endpoint, opts);
  std::unique_ptr<Gateway> g(
      new Gateway(std::move(*url), std::string(key), limits, metrics));
  g->transport = transport;
  // Built last, because it is given the Gateway's own peers, host and secret. The class declares
  // it after them, so it is also destroyed before them.
  g->reconciler = std::make_unique<Reconciler>(
      transport, g->hub.host, g->secret, std::move(apply), g->peers, ex);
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
  // The minute is turned into the clock's own ticks so that it can be compared with the difference
  // of two raw counts.
  const int64_t every =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          kReportEvery)
          .count();
  // The minimum value means that nothing has been reported yet. It is tested first because
  // subtracting it from a non-negative time would overflow int64_t.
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
  // Admission comes before the device's share is touched, so a refused request takes no place in
  // it.
  if (auto refusal = Admit(r)) {
    Refused(refusal->reason);
    co_await fail(w, refusal->status, refusal->code);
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
  // Lives in this frame across the forwarding, so that the bytes it passed can still be read
  // afterwards.
  ForwardedBody body(r.body);
  const Outcome outcome = co_await Forward(w, r, body);
  if (counted != nullptr) {
    // A reply of the gateway's own after a forwarding failure is a 503.
    counted->Exchange(endpoint, outcome.status != 0 ? outcome.status : 503);
    if (outcome.to_head) counted->AnswerHead(endpoint, *outcome.to_head);
    counted->Relayed(body.Passed(), outcome.response_bytes);
  }
}

std::optional<Gateway::Refusal> Gateway::Admit(
    const httpserver::Request& r) const {
  // The form of the request is judged before the address: a GET from an unlisted peer gets 400,
  // not 403.
  switch (detail::CheckRequest(r)) {
    case detail::Verdict::kBadRequest:
      return Refusal{400, "BAD_REQUEST", metrics::Refusal::kBadRequest};
    case detail::Verdict::kNotFound:
      return Refusal{404, "NOT_FOUND", metrics::Refusal::kNotFound};
    case detail::Verdict::kAdmit:
      break;
  }
  auto host = detail::SplitHost(r.remote_addr);
  if (!host || !peers.Admits(*host)) {
    return Refusal{403, "FORBIDDEN", metrics::Refusal::kForbidden};
  }
  return std::nullopt;
}

asio::awaitable<Gateway::Outcome> Gateway::Forward(
    httpserver::ResponseWriter& w, httpserver::Request& r,
    ForwardedBody& body) {
  Outcome outcome;
  auto out = BuildOutgoing(r, body, hub, secret);
  if (!out) {
    co_await Unavailable(w, body);
    co_return outcome;
  }
  out->request.budget = &budget;
  out->request.on_interim = [&w](unsigned status, const http::fields& h) {
    return relay::Interim(w, status, h);
  };
  const auto start = std::chrono::steady_clock::now();
  auto answer =
      co_await transport->RoundTrip(std::move(out->request), r.context);
  if (!answer) {
    co_await Unavailable(w, body);
    co_return outcome;
  }
  // Taken before the body is relayed, so a long answer does not lengthen it. A failed round trip
  // has returned above and leaves it empty.
  outcome.to_head = std::chrono::steady_clock::now() - start;
  hubtransport::Response& res = **answer;
  // SwitchProtocols takes the answer over, so res must not be used once it has been moved; this
  // branch returns without touching it again.
  if (res.status == 101) {
    auto failed = co_await relay::SwitchProtocols(w, r, std::move(*answer),
                                                  out->protocol);
    if (failed) {
      co_await Unavailable(w, body);
    } else {
      outcome.status = 101;
    }
    co_return outcome;
  }
  outcome.status = res.status;
  outcome.response_bytes = co_await relay::Answer(w, r, res);
  co_return outcome;
}

asio::awaitable<void> Gateway::Unavailable(httpserver::ResponseWriter& w,
                                           const ForwardedBody& body) {
  // A body past the limit is left unread on the connection.
  if (body.Exceeded()) {
    w.Header().set(http::field::connection, "close");
    w.CloseAfterReply();
  }
  co_await fail(w, 503, errors::kCentreUnavailable);
}

asio::awaitable<void> Gateway::fail(httpserver::ResponseWriter& w,
                                    unsigned status, std::string_view code) {
  // Once a header is out, an error reply would land inside the first reply's body, so the
  // connection is broken off instead.
  if (w.HeaderWritten()) {
    w.Abort();
    co_return;
  }
  // The code is inserted without escaping, so it has to be free of quotes and backslashes.
  std::string body = R"({"error":{"code":")" + std::string(code) + "\"}}\n";
  w.Header().set(http::field::content_type, "application/json");
  w.Header().set(http::field::content_length, std::to_string(body.size()));
  auto started = co_await w.WriteHeader(status);
  if (started) (void)co_await w.Write(asio::buffer(body));
}

}  // namespace connectgateway
