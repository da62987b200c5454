/*
 * Checks the metrics from recording to the wire. The Registry tests call the recording methods,
 * scrape, and look samples up by name and labels in the text, so the names and labels are tested
 * along with the numbers. ReadProcess is measured against facts the test can establish about its
 * own process. The Handler test sends raw requests to a running server with the listener's real
 * limits and ledger, and the last test covers binding a listener to one address.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "internal/httpserver/server.h"
#include "internal/metrics/handler.h"
#include "internal/testing/rawconn.h"
#include "internal/testing/scrape.h"
#include "internal/testing/server.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

using testing_support::Samples;
using testing_support::ValueOf;

// A whole number of seconds that a double holds exactly, so the timestamps can be compared with
// EXPECT_EQ.
const auto kStart = std::chrono::system_clock::time_point(1'800'000'000s);

TEST(Registry, ExposesEveryMetricFromTheStart) {
  Registry r("1.2.3", kStart);
  const std::string s = r.Scrape();
  // The sample is found by its version label; its value is the constant 1.
  EXPECT_EQ(ValueOf(s, "velnor_gateway_build_info", {{"version", "1.2.3"}}), 1);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_start_time_seconds"), 1.8e9);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_peer_list_accepted_timestamp_seconds"),
            0);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_admitted_peers"), 0);
  // Every label child is there at zero, so that rates start at the start.
  for (const char* result : {"unchanged", "applied", "refused",
                             "hub_unavailable", "apply_failed"}) {
    EXPECT_EQ(ValueOf(s, "velnor_gateway_passes_total", {{"result", result}}),
              0);
  }
  for (const char* endpoint : {"session", "challenge", "sample"}) {
    for (const char* code : {"1xx", "2xx", "3xx", "4xx", "5xx"}) {
      EXPECT_EQ(ValueOf(s, "velnor_gateway_exchanges_total",
                        {{"endpoint", endpoint}, {"code", code}}),
                0);
    }
    EXPECT_EQ(ValueOf(s, "velnor_gateway_exchange_head_duration_seconds_count",
                      {{"endpoint", endpoint}}),
              0);
  }
  for (const char* reason : {"bad_request", "not_found", "forbidden",
                             "device_bound", "hub_connections"}) {
    EXPECT_EQ(ValueOf(s, "velnor_gateway_refusals_total", {{"reason", reason}}),
              0);
  }
  for (const char* part : {"addresses", "link", "firewall", "routes"}) {
    EXPECT_EQ(
        ValueOf(s, "velnor_gateway_host_restores_total", {{"part", part}}), 0);
  }
  for (const char* dir : {"to_hub", "to_device"}) {
    EXPECT_EQ(
        ValueOf(s, "velnor_gateway_relayed_bytes_total", {{"direction", dir}}),
        0);
  }
  // An unlabelled histogram also appears before its first observation, with a count of 0.
  EXPECT_EQ(ValueOf(s, "velnor_gateway_pass_duration_seconds_count"), 0);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_apply_duration_seconds_count"), 0);
  // No reader has been installed in this registry, so the three hub figures come from a default
  // HubConnections.
  EXPECT_EQ(ValueOf(s, "velnor_gateway_hub_connections_open"), 0);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_hub_connections_idle"), 0);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_hub_connections_opened_total"), 0);
}

// Each figure is chosen so that a mix-up shows: repeated calls have to add up, and neighbouring
// labels get different counts.
TEST(Registry, CountsWhatItIsTold) {
  Registry r("1.2.3", kStart);
  r.PassDone(Pass::kApplied, 30ms);
  r.PassDone(Pass::kUnchanged, 3ms);
  r.PassDone(Pass::kUnchanged, 4ms);
  r.PassDone(Pass::kHubUnavailable, 12s);
  r.Accepted(kStart + 90s);
  r.Admitted(7);
  r.ApplyDone(20ms);
  r.Restored(HostPart::kFirewall);
  r.Restored(HostPart::kFirewall);
  r.Restored(HostPart::kRoutes);
  r.Relayed(64, 57);
  // A zero in one direction must leave that counter as it was: to_hub stays at 64 while to_device
  // grows.
  r.Relayed(0, 65536);
  r.Refused(Refusal::kForbidden);
  r.Refused(Refusal::kHubConnections);
  r.AnswerHead(Endpoint::kChallenge, 2ms);
  // Open, idle and opened differ, so a swapped pair would fail below.
  r.ReadHubConnections([] { return HubConnections{5, 2, 40}; });
  const std::string s = r.Scrape();

  EXPECT_EQ(ValueOf(s, "velnor_gateway_passes_total", {{"result", "applied"}}),
            1);
  EXPECT_EQ(
      ValueOf(s, "velnor_gateway_passes_total", {{"result", "unchanged"}}), 2);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_passes_total",
                    {{"result", "hub_unavailable"}}),
            1);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_pass_duration_seconds_count"), 4);
  // 0.030 + 0.003 + 0.004 + 12 = 12.037. The sum is built from rounded binary fractions, hence the
  // tolerance.
  EXPECT_NEAR(ValueOf(s, "velnor_gateway_pass_duration_seconds_sum"), 12.037,
              1e-9);
  // Cumulative buckets: 3 and 4 ms under 10 ms, 30 ms under 50 ms, 12 s
  // only under 20 s.
  EXPECT_EQ(ValueOf(s, "velnor_gateway_pass_duration_seconds_bucket",
                    {{"le", "0.01"}}),
            2);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_pass_duration_seconds_bucket",
                    {{"le", "0.05"}}),
            3);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_pass_duration_seconds_bucket",
                    {{"le", "10"}}),
            3);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_pass_duration_seconds_bucket",
                    {{"le", "20"}}),
            4);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_pass_duration_seconds_bucket",
                    {{"le", "+Inf"}}),
            4);
  // The gauge holds the moment passed to Accepted, 90 s after the start, and not the time of the
  // scrape.
  EXPECT_EQ(ValueOf(s, "velnor_gateway_peer_list_accepted_timestamp_seconds"),
            1.8e9 + 90);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_admitted_peers"), 7);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_apply_duration_seconds_count"), 1);
  EXPECT_EQ(
      ValueOf(s, "velnor_gateway_host_restores_total", {{"part", "firewall"}}),
      2);
  EXPECT_EQ(
      ValueOf(s, "velnor_gateway_host_restores_total", {{"part", "routes"}}),
      1);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_relayed_bytes_total",
                    {{"direction", "to_hub"}}),
            64);
  // The two calls add up to 65593 bytes.
  EXPECT_EQ(ValueOf(s, "velnor_gateway_relayed_bytes_total",
                    {{"direction", "to_device"}}),
            57 + 65536);
  EXPECT_EQ(
      ValueOf(s, "velnor_gateway_refusals_total", {{"reason", "forbidden"}}),
      1);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_refusals_total",
                    {{"reason", "hub_connections"}}),
            1);
  // The one observation of 2 ms lies above the 1 ms bound and below the 2.5 ms bound, so it first
  // shows in the second bucket.
  EXPECT_EQ(ValueOf(s, "velnor_gateway_exchange_head_duration_seconds_bucket",
                    {{"endpoint", "challenge"}, {"le", "0.001"}}),
            0);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_exchange_head_duration_seconds_bucket",
                    {{"endpoint", "challenge"}, {"le", "0.0025"}}),
            1);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_hub_connections_open"), 5);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_hub_connections_idle"), 2);
  EXPECT_EQ(ValueOf(s, "velnor_gateway_hub_connections_opened_total"), 40);
}

// Looks at both sides of the rule: the right child rises by one, and no other child of the family
// moves.
TEST(Registry, CountsExchangesByStatusClass) {
  struct Case {
    Endpoint endpoint;
    unsigned status;
    const char* endpoint_label;
    const char* code;  // null: counted nowhere
  };
  // 99 and 600 are the nearest values outside the accepted range, and 599 is the last one inside
  // it.
  const std::vector<Case> cases = {
      {Endpoint::kSession, 200, "session", "2xx"},
      {Endpoint::kChallenge, 101, "challenge", "1xx"},
      {Endpoint::kSample, 304, "sample", "3xx"},
      {Endpoint::kSession, 404, "session", "4xx"},
      {Endpoint::kSample, 503, "sample", "5xx"},
      {Endpoint::kChallenge, 599, "challenge", "5xx"},
      {Endpoint::kSession, 99, "session", nullptr},
      {Endpoint::kSession, 600, "session", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh registry for each case keeps earlier counts out of the total.
    Registry r("1", kStart);
    r.Exchange(c.endpoint, c.status);
    double total = 0;
    for (const auto& s : Samples(r.Scrape())) {
      if (s.name != "velnor_gateway_exchanges_total") continue;
      // Summed over every endpoint and class before the labels are looked at, so an exchange
      // counted under a wrong label or counted twice changes the total.
      total += s.value;
      if (c.code != nullptr && s.labels.at("endpoint") == c.endpoint_label &&
          s.labels.at("code") == c.code) {
        EXPECT_EQ(s.value, 1);
      }
    }
    // The sum must be exactly 1 for a counted status and 0 for one that counts nowhere.
    EXPECT_EQ(total, c.code != nullptr ? 1 : 0);
  }
}

TEST(ReadProcess, ReadsThisProcess) {
  // 64 << 20 is 67108864 bytes. Filling them with ones writes to the pages, which makes them
  // resident and gives the check below a known floor.
  std::vector<char> held(64 << 20, 1);  // resident
  const ProcessFigures p = ReadProcess();
  EXPECT_GE(p.cpu_seconds, 0);
  EXPECT_GT(p.resident_bytes, 64 << 20);
  // Resident pages are part of the mapped address space, so this order has to hold; it would catch
  // the two fields being swapped.
  EXPECT_GE(p.virtual_bytes, p.resident_bytes);
  EXPECT_GE(p.open_fds, 3);  // standard input, output and error
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(p.max_fds, static_cast<double>(limit.rlim_cur));
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The boot time is in whole seconds and the start time in ticks, so the sum may be slightly off;
  // one second of slack covers a result just ahead of the clock.
  EXPECT_LE(p.start_time_seconds, now + 1);
  // Assumes that the test process is less than ten minutes old. A value counted from boot instead
  // of from the epoch would be far too small and fail here.
  EXPECT_GT(p.start_time_seconds, now - 600);
  // Reads the buffer after the measurement, so that it is still in use while ReadProcess runs.
  EXPECT_EQ(held[12345], 1);
}

// The metrics listener as the service runs it: its own server, short
// limits, a few connections from one address.
TEST(Handler, ServesTheScrapeAtGetMetricsOnly) {
  // Declared before the server and so destroyed after it, because the handler keeps a reference to
  // this registry.
  Registry r("1.2.3", kStart);
  r.PassDone(Pass::kApplied, 1ms);
  testing_support::TestServer server;
  const uint16_t port = server.Start(Handler(r), kLimits, NewLedger());
  ASSERT_NE(port, 0);

  struct Case {
    std::string request;
    unsigned status;
    // True where the reply carries the metrics in its body. HEAD gets status 200 but no body, so
    // it is false there.
    bool scrape;
  };
  const std::vector<Case> cases = {
      {testing_support::Get("/metrics"), 200, true},
      {testing_support::Get("/metrics?name[]=x"), 200, true},
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {testing_support::Get("/"), 404, false},
      {testing_support::Get("/metrics/"), 404, false},
      {testing_support::Get("/Metrics"), 404, false},
      {testing_support::Get("/exchange/session"), 404, false},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404,
       false},
      {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
  };
  // This connection also counts against the bound tested further down.
  testing_support::RawConn conn(port);  // kept alive through all of them
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    conn.Send(c.request);
    // A HEAD reply announces a length but sends no body, so the reader has to be told not to wait
    // for one.
    auto reply = conn.ReadReply(c.request.starts_with("HEAD"));
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, c.status);
    // Covers HEAD as well, whose head must carry the same content type as that of GET.
    if (c.status == 200) {
      EXPECT_EQ(testing_support::Values(reply.headers, "Content-Type"),
                std::vector<std::string>{kContentType});
    }
    if (c.scrape) {
      EXPECT_EQ(ValueOf(reply.body, "velnor_gateway_passes_total",
                        {{"result", "applied"}}),
                1);
      // The server's own sockets are open during the scrape, so the process has at least one
      // descriptor.
      EXPECT_GE(ValueOf(reply.body, "process_open_fds"), 1);
    } else if (c.status == 404) {
      EXPECT_EQ(reply.body, "404 page not found\n");
    }
  }

  // A few connections from one address at a time: one more is closed at
  // once, and the ones held still work.
  std::vector<std::unique_ptr<testing_support::RawConn>> held;
  // Starts at 1 because conn already takes one place: with a bound of 4, three more fill it.
  for (uint32_t i = 1; i < kBounds.connections; ++i) {
    held.push_back(std::make_unique<testing_support::RawConn>(port));
    held.back()->Send(testing_support::Get("/"));
    // Waiting for the answer proves that the server has taken this connection in before the next
    // one is opened.
    ASSERT_EQ(held.back()->ReadReply().status, 404u);
  }
  // The fifth connection from this address, one beyond the bound.
  testing_support::RawConn extra(port);
  EXPECT_TRUE(extra.WaitClosed());
  // The oldest connection must still be served after the surplus one was turned away.
  conn.Send(testing_support::Get("/metrics"));
  EXPECT_EQ(conn.ReadReply().status, 200u);
}

TEST(ListenAt, BindsOneAddressOnly) {
  boost::asio::io_context io;
  // The address is a number with its first octet in the top byte, so 0x7f000001 is 127.0.0.1. Port
  // 0 lets the kernel choose a free port, which local_endpoint then tells.
  auto loopback = httpserver::ListenAt(io, 0x7f000001, 0);
  ASSERT_TRUE(loopback) << loopback.error().text();
  boost::system::error_code ec;
  auto local = loopback->local_endpoint(ec);
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");

  // An address the host does not have, and a port in use on that address.
  auto absent = httpserver::ListenAt(io, 0xc0000201, 9181);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(),
            "listen tcp4 192.0.2.1:9181: bind: cannot assign requested address");
  // The first listener is still in scope and holds the port, so a second bind to the same address
  // and port has to fail.
  auto taken = httpserver::ListenAt(io, 0x7f000001, local.port());
  ASSERT_FALSE(taken);
  // The port differs from run to run, so the expected text is put together from the one the kernel
  // chose.
  EXPECT_EQ(taken.error().text(),
            "listen tcp4 127.0.0.1:" + std::to_string(local.port()) +
                ": bind: address already in use");
}

}  // namespace
}  // namespace metrics
