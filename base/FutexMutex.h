// The store's mutex: a lock word on which waiters sleep in the kernel
// (futex), with one waiter at a time spinning briefly first.
//
// Why not a plain sleeping mutex: a cache operation holds the lock for tens
// of microseconds, and under load every release would wake a sleeping
// worker, the lock standing idle while the scheduler brings it in (which
// costs about as long as the operation itself). A waiter that spins for about
// one hold takes the lock as soon as it is free. Only one waiter spins: the
// others sleep, so spinning costs at most one core, and none on a machine
// of one or two, where the holder and gRPC need them.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/ThreadSafety.h"

class KV_CAPABILITY("mutex") FutexMutex {
 public:
  FutexMutex();
  FutexMutex(const FutexMutex&) = delete;
  FutexMutex& operator=(const FutexMutex&) = delete;

  void lock() KV_ACQUIRE();
  void unlock() KV_RELEASE();

 private:
  // Spins until the lock is taken (true) or the budget is spent (false).
  bool spinToTake();
  bool tryTake();

  // 0 free; 1 held, no sleeper; 2 held, a thread may sleep on it (the
  // releaser wakes one).
  std::atomic<int32_t> state_{0};
  // True while some waiter spins; the others go straight to sleep.
  std::atomic<bool> spinning_{false};
  // How long a waiter spins, in nanoseconds; 0 on one or two cores.
  const int64_t spinBudgetNs_;
};
