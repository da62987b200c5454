// JSON reading and writing of a peer list as large as a hub answer may be
// (32 MiB): strict decoding of the hub answer, lenient decoding of the
// stored list, and encoding.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/gen.h"
#include "internal/connectprotocol/protocol_json.h"

namespace {

using connectprotocol::DecodeHubAnswer;
using connectprotocol::DecodeLenient;
using connectprotocol::Device;
using connectprotocol::Encode;
using connectprotocol::PeerList;

// 32 << 20 is 33,554,432 bytes.
constexpr size_t kTargetBytes = size_t{32} << 20;

using bench::Gen;

// Every field but the address and exchange draws from `g`, so the order of the assignments is part
// of the data: moving one changes every later value.
Device MakeDevice(Gen& g, uint32_t n) {
  Device d;
  d.ID = g.Uuid();
  d.Name = g.Name("laptop");
  d.SiteID = g.Uuid();
  d.SiteName = g.Name("site");
  d.EnterpriseID = g.Uuid();
  d.EnterpriseName = g.Name("enterprise");
  d.PublicKey = g.Key();
  d.AWGPublicKey = g.Key();
  d.Address = "10.240." + std::to_string((n + 2) >> 8 & 0xFF) + "." +
              std::to_string((n + 2) & 0xFF);
  d.Exchange = "10.240.0.1";
  return d;
}

// The list whose text is about kTargetBytes long.
const PeerList& BigList() {
  // Built on the first call and then shared, so all the benchmarks here work on the same devices.
  static const PeerList list = [] {
    Gen g;
    PeerList l;
    size_t bytes = 2;
    for (uint32_t n = 0; bytes < kTargetBytes; ++n) {
      Device d = MakeDevice(g, n);
      // A device of 400 bytes encodes alone to 402 with its brackets and adds 401, itself and a
      // comma. `d` is copied here, so it is still whole for the move below.
      bytes += Encode(PeerList{{d}}).size() - 1;  // "[" "]" and ","
      l.devices.push_back(std::move(d));
    }
    return l;
  }();
  return list;
}

void BM_DecodeHubAnswer(benchmark::State& state) {
  // Built before the loop, so neither generating nor encoding the list is timed.
  const std::string body = "{\"data\":" + Encode(BigList()) + "}";
  for (auto _ : state) {
    auto list = DecodeHubAnswer(body);
    if (!list) state.SkipWithError(list.error().text().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * body.size());
  state.counters["devices"] = static_cast<double>(BigList().devices.size());
  state.counters["MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_DecodeHubAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeLenient(benchmark::State& state) {
  const std::string text = Encode(BigList());
  for (auto _ : state) {
    // A fresh list for each pass, so its destruction is timed too.
    PeerList list;
    auto r = DecodeLenient(text, list);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(BM_DecodeLenient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encode(benchmark::State& state) {
  const PeerList& list = BigList();
  // Kept outside the loop because `text` is gone when the rate is worked out.
  size_t size = 0;
  for (auto _ : state) {
    std::string text = Encode(list);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
