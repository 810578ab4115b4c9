// What counting one call costs a worker: the two clock reads around the
// call and CallMetrics::record, alone and with several threads counting at
// once (each in its own shard), against an uncounted loop.
#include <benchmark/benchmark.h>

#include <chrono>

#include "metrics/CallMetrics.h"

namespace {

CallMetrics& sharedMetrics() {
  static CallMetrics metrics;
  return metrics;
}

// What the handler adds to a call when the endpoint is on.
void BM_CountOneCall(benchmark::State& state) {
  CallMetrics& metrics = sharedMetrics();
  const CacheOutcome outcome{ReplyKind::Found, true, false, false};
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    benchmark::ClobberMemory();
    metrics.record(CallMethod::Get, outcome, Clock::now() - start);
  }
}
BENCHMARK(BM_CountOneCall)->ThreadRange(1, 8)->UseRealTime();

// The handler's test of whether to count, as with the endpoint off.
void BM_NoCounting(benchmark::State& state) {
  CallMetrics* metrics = nullptr;
  benchmark::DoNotOptimize(metrics);
  for (auto _ : state) {
    benchmark::ClobberMemory();
    if (metrics != nullptr) metrics->record(CallMethod::Get, {}, std::chrono::nanoseconds(0));
  }
}
BENCHMARK(BM_NoCounting)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
