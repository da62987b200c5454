// One synchronisation pass (Gateway::Reconcile) against a local hub that
// serves peer lists of 1,000, 10,000 and as many devices as fit in the
// 32 MiB answer limit, in two cases: the list is the one accepted last (the
// pass that runs every 5 seconds forever), and the list has changed (apply
// is a no-op here, so only the gateway's own work is measured).
//
// The process enters a network namespace of its own and puts the hub's
// private address on its loopback; the hub is a thread of this process that
// answers every request with prebuilt bytes (plain, kept alive, as the
// reference hub answers by default).
//
// The figure: the gateway's CPU time per pass on every thread it uses (the
// calling thread, the io threads, the context deadline thread), that is the
// process's CPU clock minus the hub thread's own CPU clock, both read at
// the end of each pass once the hub has recorded its share. It is reported
// as the iteration time (manual time), with the wall time and the cost per
// device as counters.
//
//   reconcile_bench [Google Benchmark flags]   (as root)
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/gen.h"
#include "internal/connectgateway/gateway.h"
#include "internal/connectprotocol/protocol_json.h"
#include "internal/testing/netns.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using connectprotocol::Device;
using connectprotocol::Encode;
using connectprotocol::PeerList;

constexpr int kIoThreads = 2;  // the service's count on a two-core host

int64_t CpuNanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

using bench::Gen;

// Device `n` of a list: a random id (so the hub's order is not the sorted
// one), carried fields of typical length, and an address in 10.240.0.0/16
// or, past its 65,000th device, in 172.30.0.0/16.
Device MakeDevice(Gen& g, uint32_t n) {
  Device d;
  d.ID = g.Uuid();
  d.Name = g.Numbered("laptop-", 100000);
  d.SiteID = g.Numbered("site-", 10000);
  d.SiteName = g.Numbered("Site ", 10000);
  d.EnterpriseID = g.Numbered("ent-", 1000);
  d.EnterpriseName = g.Numbered("Enterprise ", 1000);
  d.PublicKey = g.Key();
  d.AWGPublicKey = g.Key();
  const bool first = n < 65000;
  const uint32_t host = (first ? n : n - 65000) + 2;
  d.Address = std::string(first ? "10.240." : "172.30.") +
              std::to_string(host >> 8) + "." + std::to_string(host & 0xFF);
  d.Exchange = first ? "10.240.0.1" : "172.30.0.1";
  return d;
}

// The answer bodies for one list size: `same` twice over in effect, and
// `other`, which differs from it in one device's name only.
struct Bodies {
  size_t devices = 0;
  std::string same;
  std::string other;
};

std::string AnswerOf(const PeerList& list) {
  return "{\"data\":" + Encode(list) + "}";
}

// How many devices of the generated sequence fit in the answer limit.
size_t FullListDevices() {
  Gen g;
  size_t bytes = std::string_view("{\"data\":[]}").size();
  for (uint32_t i = 0;; ++i) {
    bytes += Encode(PeerList{{MakeDevice(g, i)}}).size() - 1;  // ","
    if (bytes > connectgateway::kMaxPeerListBytes) return i;
  }
}

// The first `n` devices of the generated sequence.
const Bodies& BodiesFor(size_t n) {
  static std::map<size_t, Bodies> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Gen g;
  PeerList list;
  for (uint32_t i = 0; i < n; ++i) list.devices.push_back(MakeDevice(g, i));
  Bodies b;
  b.devices = list.devices.size();
  b.same = AnswerOf(list);
  list.devices[list.devices.size() / 2].Name += "x";
  b.other = AnswerOf(list);
  list.devices[list.devices.size() / 2].Name.pop_back();
  return cache.emplace(n, std::move(b)).first->second;
}

// The hub: one thread, one connection at a time, kept alive; every request
// is read whole (Beast) and answered with status 200 and `body`. After
// each answer it publishes its own CPU clock and the count of answers.
class Hub {
 public:
  Hub()
      : acceptor_(
            io_, tcp::endpoint(
                     asio::ip::make_address(testing_support::kHubAddress), 0)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Hub() {
    // A shutdown, unlike a close, wakes the blocked accept.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    thread_.join();
  }
  std::string url() const {
    return "http://" + std::string(testing_support::kHubAddress) + ":" +
           std::to_string(acceptor_.local_endpoint().port());
  }
  // The body of the answers from now on; it must outlive them.
  void Serve(const std::string* body) { body_.store(body); }
  // Blocks (without spinning) until `n` answers have been sent in all.
  void WaitAnswered(uint64_t n) {
    for (uint64_t seen = answered_.load(); seen < n; seen = answered_.load()) {
      answered_.wait(seen);
    }
  }
  uint64_t answered() const { return answered_.load(); }
  int64_t cpu_ns() const { return cpu_ns_.load(); }

 private:
  void Loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      conn_fd_ = s.native_handle();
      boost::beast::flat_buffer buf;
      for (;;) {
        http::request<http::string_body> req;
        http::read(s, buf, req, ec);
        if (ec) break;
        const std::string& body = *body_.load();
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
        asio::write(s,
                    std::vector<asio::const_buffer>{asio::buffer(head),
                                                    asio::buffer(body)},
                    ec);
        if (ec) break;
        cpu_ns_.store(CpuNanos(CLOCK_THREAD_CPUTIME_ID));
        answered_.fetch_add(1);
        answered_.notify_all();
      }
      conn_fd_ = -1;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> conn_fd_ = -1;
  std::atomic<const std::string*> body_ = nullptr;
  std::atomic<uint64_t> answered_ = 0;
  std::atomic<int64_t> cpu_ns_ = 0;
};

// The gateway's io threads, as the service runs them.
class IoThreads {
 public:
  IoThreads() {
    for (int i = 0; i < kIoThreads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// One pass as the supervision loop runs it, under a 20-second deadline.
void Pass(connectgateway::Gateway& g, benchmark::State& state) {
  auto [pass_ctx, cancel] =
      ctx::WithTimeout(ctx::Context(), std::chrono::seconds(20));
  auto r = g.Reconcile(pass_ctx);
  if (!r) state.SkipWithError(r.error().text().c_str());
}

// Args: {devices, changed (0 or 1)}.
void BM_Reconcile(benchmark::State& state) {
  const Bodies& bodies = BodiesFor(size_t(state.range(0)));
  const bool changed = state.range(1) != 0;
  IoThreads io;
  Hub hub;
  hub.Serve(&bodies.same);
  auto made = connectgateway::New(
      hub.url(), "bench-key",
      [](const ctx::Context&, const PeerList&) -> Result<void> { return {}; },
      io.io().get_executor());
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  connectgateway::Gateway& g = **made;
  Pass(g, state);  // the first list is accepted outside the measurement

  int64_t cpu_total = 0;
  bool flip = false;
  for (auto _ : state) {
    if (changed) {
      flip = !flip;
      hub.Serve(flip ? &bodies.other : &bodies.same);
    }
    const uint64_t answered = hub.answered();
    const int64_t proc0 = CpuNanos(CLOCK_PROCESS_CPUTIME_ID);
    const int64_t hub0 = hub.cpu_ns();
    Pass(g, state);
    hub.WaitAnswered(answered + 1);
    const int64_t cpu =
        (CpuNanos(CLOCK_PROCESS_CPUTIME_ID) - proc0) - (hub.cpu_ns() - hub0);
    cpu_total += cpu;
    state.SetIterationTime(double(cpu) * 1e-9);
  }
  const double n = double(bodies.devices);
  state.counters["devices"] = n;
  state.counters["MiB"] = double(bodies.same.size()) / (1 << 20);
  state.counters["ns_per_device"] = benchmark::Counter(
      double(cpu_total) / n, benchmark::Counter::kAvgIterations);
}
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  testing_support::EnterPrivateNetwork();
  const int64_t full = int64_t(FullListDevices());
  benchmark::RegisterBenchmark("BM_Reconcile", BM_Reconcile)
      ->ArgNames({"devices", "changed"})
      ->ArgsProduct({{1000, 10000, full}, {0, 1}})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
