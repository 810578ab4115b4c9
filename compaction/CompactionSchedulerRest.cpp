#include "compaction/CompactionSchedulerRest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

std::chrono::milliseconds CompactionSchedulerRest::afterSuccess(std::chrono::duration<double> took) {
  failureWait_ = kFirstFailureWait;
  // In whole microseconds first, so that the rest, rounded up to a whole
  // millisecond, is never short of nine times the run nor long by a rounding.
  const int64_t tookUs = std::llround(std::max(took.count(), 0.0) * 1e6);
  const std::chrono::milliseconds rest((tookUs * kRestPerRun + 999) / 1000);
  return std::max(kLook, rest);
}

std::chrono::seconds CompactionSchedulerRest::afterFailure() {
  const std::chrono::seconds wait = failureWait_;
  failureWait_ = std::min(failureWait_ * 2, kLongestFailureWait);
  return wait;
}
