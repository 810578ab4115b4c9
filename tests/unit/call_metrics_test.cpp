// The call counters and latency histograms as a scrape sees them: every
// call counted once whichever thread counted it, each latency in the right
// bucket, the buckets cumulative.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "metrics/CallMetrics.h"

namespace {

using namespace std::chrono_literals;

// Feeds known calls into a fresh CallMetrics, collects the Prometheus families once recording is
// over, and compares them with figures worked out by hand. The first test records from many
// threads and checks the counters; the second records chosen latencies from one thread and checks
// the histograms. Both find a family by name and tell its metrics apart by their label text. The
// lookup returns a reference into the vector it is given, so the collected families must stay
// alive while results are read.
const prometheus::MetricFamily& familyNamed(const std::vector<prometheus::MetricFamily>& families,
                                            const std::string& name) {
  for (const auto& family : families) {
    if (family.name == name) return family;
  }
  throw std::runtime_error("no family " + name);
}

// "label=value,..." of a metric.
std::string labelsOf(const prometheus::ClientMetric& metric) {
  std::string text;
  // Labels are joined in the order the metric holds them, so the expected keys below need method
  // before reply.
  for (const auto& label : metric.label) text += (text.empty() ? "" : ",") + label.name + "=" + label.value;
  return text;
}

TEST(CallMetrics, CountsEveryCallOnceByMethodAndReplyWhicheverThreadCounts) {
  CallMetrics metrics;
  constexpr int kThreads = 40;  // more than the shards: some threads share one
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics] {
      for (int i = 0; i < kEach; ++i) {
        metrics.record(CallMethod::Get, {ReplyKind::Found, true, false, false}, 10us);
        metrics.record(CallMethod::Get, {ReplyKind::NotFound, false, true, false}, 10us);
        metrics.record(CallMethod::Put, {ReplyKind::Stored, false, false, true}, 10us);
      }
    });
  }
  // All threads must have finished before anything is collected for the totals to be exact: 40 *
  // 500 = 20000 for each of the three outcomes.
  for (auto& thread : threads) thread.join();
  metrics.record(CallMethod::Del, {ReplyKind::WriteFailed, false, false, false}, 10us);

  const auto families = metrics.Collect();
  std::map<std::string, double> calls;
  for (const auto& metric : familyNamed(families, "tavrin_calls_total").metric)
    calls[labelsOf(metric)] = metric.counter.value;
  const double n = kThreads * kEach;
  const std::map<std::string, double> expected = {
      {"method=GetValues,reply=found", n},        {"method=GetValues,reply=not_found", n},
      {"method=GetValues,reply=read_failed", 0},  {"method=PutValues,reply=stored", n},
      {"method=PutValues,reply=updated", 0},      {"method=PutValues,reply=refused", 0},
      {"method=PutValues,reply=write_failed", 0}, {"method=DelValue,reply=not_found", 0},
      {"method=DelValue,reply=deleted", 0},       {"method=DelValue,reply=write_failed", 1},
  };
  // Whole maps are compared, so an extra series fails as surely as a missing one, and a reply that
  // never occurred must still appear with 0.
  EXPECT_EQ(calls, expected) << "only the replies each method gives, every one from the start";
  // Each flag is true in just one of the three outcomes the threads record, so each of these
  // totals is 20000.
  EXPECT_EQ(familyNamed(families, "tavrin_cache_hits_total").metric.at(0).counter.value, n);
  EXPECT_EQ(familyNamed(families, "tavrin_cache_misses_total").metric.at(0).counter.value, n);
  EXPECT_EQ(familyNamed(families, "tavrin_cache_evictions_total").metric.at(0).counter.value, n);
}

TEST(CallMetrics, EachLatencyFallsInTheFirstBucketThatHoldsItAndTheBucketsAccumulate) {
  CallMetrics metrics;
  const CacheOutcome stored{ReplyKind::Stored, false, false, false};
  // Upper bounds are inclusive; past the last bound only +Inf holds it.
  const std::vector<std::chrono::nanoseconds> latencies = {0ns, 25us, 25us + 1ns, 1ms, 999ms, 1s, 3s};
  for (auto latency : latencies) metrics.record(CallMethod::Put, stored, latency);

  const auto families = metrics.Collect();
  const auto& histograms = familyNamed(families, "tavrin_call_duration_seconds");
  ASSERT_EQ(histograms.metric.size(), 3u);
  const prometheus::ClientMetric* put = nullptr;
  for (const auto& metric : histograms.metric) {
    if (labelsOf(metric) == "method=PutValues") put = &metric;
  }
  ASSERT_NE(put, nullptr);
  const auto& h = put->histogram;
  EXPECT_EQ(h.sample_count, latencies.size());
  // The sum is in seconds and comes to 5.000050001; the tolerance allows for rounding as doubles
  // are added.
  EXPECT_NEAR(h.sample_sum, 0 + 25e-6 + 25.001e-6 + 1e-3 + 0.999 + 1 + 3, 1e-9);
  std::map<double, uint64_t> cumulative;
  for (const auto& bucket : h.bucket) cumulative[bucket.upper_bound] = bucket.cumulative_count;
  // The extra bucket is +Inf. Two buckets with the same bound would merge in the map and make this
  // size too small.
  ASSERT_EQ(cumulative.size(), CallMetrics::kLatencyBounds.size() + 1);
  EXPECT_EQ(cumulative.begin()->first, 25e-6);
  // Looking up an absent bound inserts 0, which fails against these nonzero counts.
  EXPECT_EQ(cumulative[25e-6], 2u);  // 0 and exactly 25 us
  EXPECT_EQ(cumulative[50e-6], 3u);  // and 25 us + 1 ns
  EXPECT_EQ(cumulative[1e-3], 4u);   // and 1 ms
  EXPECT_EQ(cumulative[0.5], 4u);
  EXPECT_EQ(cumulative[1.0], 6u);  // and 999 ms, 1 s
  EXPECT_EQ(cumulative[std::numeric_limits<double>::infinity()], 7u);
  for (const auto& metric : histograms.metric) {
    if (&metric != put) {
      EXPECT_EQ(metric.histogram.sample_count, 0u) << labelsOf(metric);
    }
  }
}

}  // namespace
