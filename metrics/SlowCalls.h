// SLOW_CALL_MS: a WARN line for each call that took longer than the
// setting, naming its method, its key's length and its time (never the
// key or the value, which may be anyone's data), and a count of them by
// method for the metrics.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/CallMetrics.h"

// One for the process. The threshold is set once, before any worker serves,
// and only read afterwards; the counts are relaxed atomics.
class SlowCalls : public prometheus::Collectable {
 public:
  static SlowCalls& process();

  // Calls longer than `threshold` are slow; 0: none is (what a missing
  // setting gives).
  void setThreshold(std::chrono::milliseconds threshold);
  bool on() const { return threshold_.count() > 0; }

  // A call of `method` whose key held `keyBytes` took `elapsed`: a WARN line
  // and a count when it is slow.
  void judge(CallMethod method, size_t keyBytes, std::chrono::nanoseconds elapsed);

  // The WARN line's message for such a call.
  std::string line(CallMethod method, size_t keyBytes, std::chrono::nanoseconds elapsed) const;

  uint64_t count(CallMethod method) const;

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::chrono::milliseconds threshold_{0};
  std::array<std::atomic<uint64_t>, kCallMethods> counts_{};
};
