/*
 * Decides whether a finished call was slow, counts it under its method, logs it, and gives the
 * counts to Prometheus at a scrape. Only judge raises a count; it takes its log message from line,
 * and Collect reads the same counters back through count. A call that is not slow changes no
 * counter and logs nothing.
 */
#include "metrics/SlowCalls.h"

#include <cstdio>

#include "logs/colorlog.h"
#include "metrics/Families.h"

SlowCalls& SlowCalls::process() {
  static SlowCalls calls;
  return calls;
}

void SlowCalls::setThreshold(std::chrono::milliseconds threshold) { threshold_ = threshold; }

std::string SlowCalls::line(CallMethod method, size_t keyBytes, std::chrono::nanoseconds elapsed) const {
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", std::chrono::duration<double, std::milli>(elapsed).count());
  return std::string("slow call: ") + callMethodName(method) + ", key of " + std::to_string(keyBytes) +
         " bytes, took " + took + " ms (SLOW_CALL_MS " + std::to_string(threshold_.count()) + ")";
}

void SlowCalls::judge(CallMethod method, size_t keyBytes, std::chrono::nanoseconds elapsed) {
  // The threshold itself is not slow: at 100 ms, a call of exactly 100 ms returns here, while one
  // of 100.04 ms is counted although its line shows 100.0.
  if (!on() || elapsed <= threshold_) return;
  counts_[static_cast<size_t>(method)].fetch_add(1, std::memory_order_relaxed);
  WARN("Tavrin", line(method, keyBytes, elapsed));
}

uint64_t SlowCalls::count(CallMethod method) const {
  return counts_[static_cast<size_t>(method)].load(std::memory_order_relaxed);
}

std::vector<prometheus::MetricFamily> SlowCalls::Collect() const {
  auto slow = metrics::family("tavrin_slow_calls_total",
                              "Calls that took longer than SLOW_CALL_MS, by method (0 while the setting is 0).",
                              prometheus::MetricType::Counter);
  // Each method gets its counter even at 0, so a series is there before its first slow call.
  for (size_t m = 0; m < kCallMethods; ++m) {
    const auto method = static_cast<CallMethod>(m);
    metrics::addCounter(slow, {{"method", callMethodName(method)}}, static_cast<double>(count(method)));
  }
  return {std::move(slow)};
}
