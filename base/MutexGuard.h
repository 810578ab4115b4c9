// Scoped hold of the cache's mutex: locked on construction, unlocked exactly
// once when the guard goes out of scope, on every exit path, exceptions
// included.
#pragma once

#include "base/FutexMutex.h"

class KV_SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(FutexMutex& mutex) KV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexGuard() KV_RELEASE() { mutex_.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  FutexMutex& mutex_;
};
