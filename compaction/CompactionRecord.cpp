/*
 * Folds each run's outcome into running totals and hands readers a copy, both under mutex_, so no
 * reader sees a half-made update.
 */
#include "compaction/CompactionRecord.h"

#include <algorithm>

void CompactionRecord::add(const CompactionOutcome& outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outcome.done) {
    ++figures_.done;
    figures_.doneSeconds += outcome.seconds;
    figures_.lastDoneSeconds = outcome.seconds;
  } else {
    ++figures_.failed;
  }
  // Failed runs count here too; 250 ms is kept as 0.25 s.
  figures_.lastLongestHoldSeconds = outcome.holds.longestMs / 1000;
  figures_.longestHoldSeconds = std::max(figures_.longestHoldSeconds, figures_.lastLongestHoldSeconds);
}

CompactionRecord::Figures CompactionRecord::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_;
}
