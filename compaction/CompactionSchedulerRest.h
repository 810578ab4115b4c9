// How long the automatic compaction waits before it looks again after a run.
//
// After a run that succeeded the wait follows the run's own cost: nine times
// its duration, so that compaction takes at most a tenth of the server's
// time, and never less than the scheduler's one-second look. After a run that
// failed it waits a minute, doubled with each failure in a row up to an hour,
// so that a fault that persists is not retried in a loop.
#pragma once

#include <chrono>

// Used by the scheduler's thread alone. Invariant: failureWait_ is the wait
// the next failure gets: kFirstFailureWait after a success (or at the start),
// doubled by each failure since, never above kLongestFailureWait.
class CompactionSchedulerRest {
 public:
  // The scheduler looks once in this long whether a compaction is due.
  static constexpr std::chrono::milliseconds kLook{1000};
  // How many times a successful run's duration the next one waits at least.
  static constexpr int kRestPerRun = 9;
  static constexpr std::chrono::seconds kFirstFailureWait{60};
  static constexpr std::chrono::seconds kLongestFailureWait{3600};

  // The wait after a run that succeeded in `took`; failures count afresh.
  std::chrono::milliseconds afterSuccess(std::chrono::duration<double> took);
  // The wait after a run that failed.
  std::chrono::seconds afterFailure();

 private:
  std::chrono::seconds failureWait_ = kFirstFailureWait;
};
