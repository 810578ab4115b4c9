// Scoped hold of the cache's mutex: locked on construction, unlocked exactly
// once when the guard goes out of scope, on every exit path, exceptions
// included.
#pragma once

#include "kvcache/CacheMutex.h"

class MutexGuard {
 public:
  explicit MutexGuard(CacheMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexGuard() { mutex_.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  CacheMutex& mutex_;
};
