// What the server's compactions have done since it started, for its metrics.
#pragma once

#include <cstdint>
#include <mutex>

#include "compaction/OnlineCompaction.h"

// Written by the compaction thread after each run, read by any thread.
// figures_ is guarded by mutex_.
class CompactionRecord {
 public:
  struct Figures {
    uint64_t done = 0;
    uint64_t failed = 0;
    double doneSeconds = 0;             // the runs done, together
    double lastDoneSeconds = 0;         // the last run done
    double longestHoldSeconds = 0;      // of the cache mutex, by any run, done or failed
    double lastLongestHoldSeconds = 0;  // by the last run, done or failed
  };

  void add(const CompactionOutcome& outcome);
  Figures figures() const;

 private:
  mutable std::mutex mutex_;
  Figures figures_;
};
