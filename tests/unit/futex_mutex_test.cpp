// The cache's mutex keeps its holders apart whether a waiter takes it while
// spinning or has to sleep until it is released.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/MutexLock.h"

namespace {

struct Case {
  const char* what;
  int threads;
  int holdsPerThread;
  int holdMicros;  // time spent holding, beyond the count itself
};

TEST(CacheMutexTest, HoldersNeverOverlapAndNoWaiterIsLeftAsleep) {
  const std::vector<Case> cases = {
      {"short holds: waiters take it spinning", 8, 20000, 0},
      {"holds longer than a spin: waiters sleep and are woken", 6, 150, 120},
      {"more threads than cores", 4 * static_cast<int>(std::thread::hardware_concurrency()), 200, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FutexMutex mutex;
    long counter = 0;  // guarded by mutex
    int inside = 0;    // guarded by mutex: holders at once
    int overlaps = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < c.holdsPerThread; ++i) {
          MutexLock lock(mutex);
          if (++inside != 1) ++overlaps;
          ++counter;
          if (c.holdMicros > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(c.holdMicros);
            while (std::chrono::steady_clock::now() < until) {
            }
          }
          --inside;
        }
      });
    }
    for (auto& th : threads) th.join();  // a waiter left asleep would hang here
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(counter, static_cast<long>(c.threads) * c.holdsPerThread);
  }
}

}  // namespace
