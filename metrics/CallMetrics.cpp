/*
 * Counts each answered call in a shard picked by the calling thread, and on a scrape adds the
 * shards up into metric families. Recording takes no lock and makes several separate relaxed
 * additions, so a scrape running beside it may see a call's reply counted before its latency.
 * Method and reply values index the counter arrays directly, which ties the name tables to the
 * order of those enums.
 */
#include "metrics/CallMetrics.h"

#include <algorithm>
#include <limits>

#include "metrics/Families.h"

namespace {

constexpr std::array<const char*, kCallMethods> kMethodNames{"GetValues", "PutValues", "DelValue"};

// Indexed by the value of ReplyKind, so the order must match the enum's. A kind added without a
// name here would leave a null pointer at the end of the table.
constexpr std::array<const char*, kReplyKinds> kReplyNames{"found",   "not_found", "stored",       "updated",
                                                           "deleted", "refused",   "write_failed", "read_failed"};

// The reply kinds each method can give: only these are exposed, each from
// the start at 0, so that a rate over them never misses a series.
bool methodGives(CallMethod method, ReplyKind kind) {
  // A pair that record counts but this switch leaves out is not exposed, though its latency still
  // is: the histogram's count would then exceed the sum of the method's replies.
  switch (method) {
    case CallMethod::Get:
      return kind == ReplyKind::Found || kind == ReplyKind::NotFound || kind == ReplyKind::ReadFailed;
    case CallMethod::Put:
      return kind == ReplyKind::Stored || kind == ReplyKind::Updated || kind == ReplyKind::Refused ||
             kind == ReplyKind::WriteFailed;
    case CallMethod::Del:
      return kind == ReplyKind::Deleted || kind == ReplyKind::NotFound || kind == ReplyKind::WriteFailed;
  }
  return false;
}

}  // namespace

const char* callMethodName(CallMethod method) { return kMethodNames[static_cast<size_t>(method)]; }

namespace {

// Each thread's shard, given out in the order threads first count.
std::atomic<size_t> nextShard{0};
// Taken at a thread's first use and kept for its life; numbers are not handed back when threads
// end. With 32 shards, the thread numbered 32 shares shard 0.
thread_local const size_t threadShard = nextShard.fetch_add(1, std::memory_order_relaxed);

}  // namespace

CallMetrics::CallMetrics() : shards_(new Shard[kShards]) {}

CallMetrics::Shard& CallMetrics::shardOfThisThread() { return shards_[threadShard % kShards]; }

void CallMetrics::record(CallMethod method, const CacheOutcome& outcome, std::chrono::nanoseconds elapsed) {
  constexpr auto relaxed = std::memory_order_relaxed;
  Shard& shard = shardOfThisThread();
  const auto m = static_cast<size_t>(method);
  shard.calls[m][static_cast<size_t>(outcome.reply)].fetch_add(1, relaxed);

  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Finds the first bound not below the time, so bounds are inclusive: 30 us gives index 1 (50
  // us), and 2 s gives 15, the last bucket, which has no bound.
  const size_t bucket = static_cast<size_t>(std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) -
                                            kLatencyBounds.begin());
  shard.latency[m][bucket].fetch_add(1, relaxed);
  // A negative time counts as 0; cast to unsigned it would add a huge number to the sum.
  shard.latencyNanos[m].fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count())), relaxed);

  if (outcome.hit) shard.hits.fetch_add(1, relaxed);
  if (outcome.miss) shard.misses.fetch_add(1, relaxed);
  if (outcome.evicted) shard.evictions.fetch_add(1, relaxed);
}

template <typename Field>
uint64_t CallMetrics::total(Field field) const {
  uint64_t sum = 0;
  for (size_t i = 0; i < kShards; ++i) sum += field(shards_[i]).load(std::memory_order_relaxed);
  return sum;
}

std::vector<prometheus::MetricFamily> CallMetrics::Collect() const {
  using metrics::family;
  auto calls = family("tavrin_calls_total", "Calls answered, by method and by the kind of reply.",
                      prometheus::MetricType::Counter);
  auto latency =
      family("tavrin_call_duration_seconds", "Time from a call's first step in its handler to its reply, by method.",
             prometheus::MetricType::Histogram);
  for (size_t m = 0; m < kCallMethods; ++m) {
    for (size_t k = 0; k < kReplyKinds; ++k) {
      if (!methodGives(static_cast<CallMethod>(m), static_cast<ReplyKind>(k))) continue;
      // The return type is spelled out because a deduced one would copy the atomic, which cannot
      // be copied.
      const uint64_t count = total([m, k](const Shard& s) -> const std::atomic<uint64_t>& { return s.calls[m][k]; });
      metrics::addCounter(calls, {{"method", kMethodNames[m]}, {"reply", kReplyNames[k]}}, count);
    }

    prometheus::ClientMetric::Histogram histogram;
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      // Shards hold separate counts per bucket, while the histogram wants running totals: 3, 2, 0
      // becomes 3, 5, 5.
      cumulative += total([m, b](const Shard& s) -> const std::atomic<uint64_t>& { return s.latency[m][b]; });
      const double bound = b < kLatencyBounds.size() ? kLatencyBounds[b] : std::numeric_limits<double>::infinity();
      histogram.bucket.push_back({cumulative, bound});
    }
    // Taken from the buckets just read, so it equals the infinite bucket even while calls are
    // being recorded.
    histogram.sample_count = cumulative;
    histogram.sample_sum =
        1e-9 *
        static_cast<double>(total([m](const Shard& s) -> const std::atomic<uint64_t>& { return s.latencyNanos[m]; }));
    prometheus::ClientMetric metric;
    metric.label = {{"method", kMethodNames[m]}};
    metric.histogram = std::move(histogram);
    latency.metric.push_back(std::move(metric));
  }

  std::vector<prometheus::MetricFamily> families;
  families.push_back(std::move(calls));
  families.push_back(std::move(latency));
  families.push_back(metrics::counter("tavrin_cache_hits_total", "Gets that found the key in the cache.",
                                      total([](const Shard& s) -> const std::atomic<uint64_t>& { return s.hits; })));
  families.push_back(metrics::counter("tavrin_cache_misses_total",
                                      "Gets that did not find the key in the cache (whether storage held it or not).",
                                      total([](const Shard& s) -> const std::atomic<uint64_t>& { return s.misses; })));
  families.push_back(
      metrics::counter("tavrin_cache_evictions_total", "Entries evicted from the cache to make room for another.",
                       total([](const Shard& s) -> const std::atomic<uint64_t>& { return s.evictions; })));
  return families;
}
