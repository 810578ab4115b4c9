// Counts of the calls served, by method and by reply kind, their latencies,
// and the cache events they caused, exposed as metric families.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "kvcache/CacheOutcome.h"

enum class CallMethod : uint8_t { Get, Put, Del };
inline constexpr size_t kCallMethods = 3;

// The method's name in the service: "GetValues", "PutValues", "DelValue".
const char* callMethodName(CallMethod method);

// Every worker bumps these on every call and a scrape reads them, so each
// thread counts in a shard of its own: relaxed atomics on cache lines that
// other workers do not write (threads beyond kShards share, still
// correctly). A scrape sums the shards; the figures of one scrape need not
// be of one instant, only each counter never goes back.
class CallMetrics : public prometheus::Collectable {
 public:
  // Upper bounds of the latency buckets, in seconds: 25 us to 1 s.
  static constexpr std::array<double, 15> kLatencyBounds{25e-6, 50e-6, 100e-6, 250e-6, 500e-6, 1e-3,   2.5e-3, 5e-3,
                                                         10e-3, 25e-3, 50e-3,  100e-3, 250e-3, 500e-3, 1.0};

  CallMetrics();

  // One call of `method`, answered as `outcome` says, `elapsed` from its
  // first step to its reply.
  void record(CallMethod method, const CacheOutcome& outcome, std::chrono::nanoseconds elapsed);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  static constexpr size_t kShards = 32;
  static constexpr size_t kBuckets = kLatencyBounds.size() + 1;  // the last one has no bound

  struct alignas(64) Shard {
    std::array<std::array<std::atomic<uint64_t>, kReplyKinds>, kCallMethods> calls{};
    std::array<std::array<std::atomic<uint64_t>, kBuckets>, kCallMethods> latency{};
    std::array<std::atomic<uint64_t>, kCallMethods> latencyNanos{};
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
    std::atomic<uint64_t> evictions{0};
  };

  Shard& shardOfThisThread();
  // Sum over the shards of the counter that `field` picks from each.
  template <typename Field>
  uint64_t total(Field field) const;

  std::unique_ptr<Shard[]> shards_;
};
