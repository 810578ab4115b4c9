// Runs the server's compactions from one thread of its own: at once on
// SIGUSR1, and by itself when compactionDue says so.
//
// One at a time. SIGUSR1 is blocked in every thread and taken only by this
// one (sigtimedwait), so a signal that comes during a run stays pending and
// starts the next run as soon as this one ends: a request is remembered,
// several during one run make one more. After a run the automatic start
// rests as CompactionSchedulerRest says (nine times a successful run's
// duration; a minute after a failure, doubling up to an hour); a signal still
// starts one at once.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "compaction/CompactionRecord.h"
#include "compaction/CompactionSchedulerRest.h"
#include "compaction/CompactionSettings.h"
#include "compaction/OnlineCompaction.h"

// Owns its thread, which it stops and joins when it goes (after the run in
// progress, if any). The store it is given must outlive it.
class CompactionScheduler {
 public:
  // Blocks SIGUSR1 in the calling thread and so in every thread made from it
  // afterwards: main calls this before any thread exists.
  static void blockRequestSignal();

  // `record`, when given, is told of every run; it must outlive this.
  CompactionScheduler(ServingStore store, CompactionSettings settings, CompactionRecord* record = nullptr);
  ~CompactionScheduler();
  CompactionScheduler(const CompactionScheduler&) = delete;
  CompactionScheduler& operator=(const CompactionScheduler&) = delete;

  // Starts the thread; false with `why` when it cannot be made.
  bool start(std::string& why);

 private:
  using Clock = std::chrono::steady_clock;

  void loop();
  // True when SIGUSR1 came within `wait`.
  static bool requested(std::chrono::milliseconds wait);
  void runOne(const std::string& why);
  void startIfDue();

  ServingStore store_;
  const CompactionSettings settings_;
  CompactionRecord* record_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Used by the thread only.
  Clock::time_point nextAutomatic_;
  CompactionSchedulerRest rest_;
};
