// What counting costs one exchange: the calls the gateway makes on the
// exchange path once an exchange ends (its status class, the time to the
// answer's head, the body bytes each way), on one thread and on two
// threads counting into the same registry at once (the gateway's io
// threads on this machine), and what one scrape costs.
#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/metrics/metrics.h"

namespace {

metrics::Registry& Shared() {
  static metrics::Registry r("bench", std::chrono::system_clock::now());
  return r;
}

void BM_ExchangeCounted(benchmark::State& state) {
  metrics::Registry& r = Shared();
  const auto to_head = std::chrono::microseconds(180);
  for (auto _ : state) {
    r.Exchange(metrics::Endpoint::kSession, 200);
    r.AnswerHead(metrics::Endpoint::kSession, to_head);
    r.Relayed(64, 57);
  }
}
BENCHMARK(BM_ExchangeCounted)->Threads(1)->Threads(2)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  metrics::Registry& r = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(r.Scrape());
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
