#include "base/FutexMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "base/Spinning.h"

namespace {

// About two holds of a put under load; a waiter that has not got the lock by
// then is better off asleep.
constexpr int64_t kSpinBudgetNs = 50'000;

void futexWait(std::atomic<int32_t>& word, int32_t expected) {
  // Returns at once when the word no longer holds `expected`; spurious
  // returns are fine, the caller looks again.
  syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<int32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int64_t spinBudgetForThisMachine() { return spinningPays() ? kSpinBudgetNs : 0; }

}  // namespace

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free,
              "the futex works on the lock word itself");

FutexMutex::FutexMutex() : spinBudgetNs_(spinBudgetForThisMachine()) {}

bool FutexMutex::tryTake() {
  int32_t expected = 0;
  return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

bool FutexMutex::spinToTake() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::nanoseconds(spinBudgetNs_);
  for (;;) {
    // Look before taking, so that spinning reads a shared line instead of
    // pulling it away from the holder on every try.
    for (int i = 0; i < 32; ++i) {
      if (state_.load(std::memory_order_relaxed) == 0 && tryTake()) return true;
      cpuRelax();
    }
    if (Clock::now() >= until) return false;
  }
}

void FutexMutex::lock() {
  if (tryTake()) return;
  if (spinBudgetNs_ > 0 && !spinning_.exchange(true, std::memory_order_relaxed)) {
    const bool taken = spinToTake();
    spinning_.store(false, std::memory_order_relaxed);
    if (taken) return;
  }
  // Mark the lock as slept on, then sleep until a release lets this thread
  // take it; taking it with 2 may cost one needless wake later, never a
  // missed one.
  int32_t previous = state_.exchange(2, std::memory_order_acquire);
  while (previous != 0) {
    futexWait(state_, 2);
    previous = state_.exchange(2, std::memory_order_acquire);
  }
}

void FutexMutex::unlock() {
  if (state_.exchange(0, std::memory_order_release) == 2) futexWakeOne(state_);
}
