// The scoped hold of a FutexMutex, and the one way the store's lock is
// taken: locked on construction, unlocked exactly once when the holder goes
// out of scope, on every exit path, exceptions included.
//
// Given the lock statistics and the operation, a build with KV_LOCK_STATS
// times the hold: the wait from before the lock call to its return, the hold
// from then to just before the unlock. Without KV_LOCK_STATS both
// constructors are the plain lock and no clock is read.
#pragma once

#include <cstdint>

#include "base/FutexMutex.h"
#include "base/LockStats.h"
#include "base/ThreadSafety.h"

class KV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(FutexMutex& mutex) KV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // `stats` is written under the lock only, and only in a KV_LOCK_STATS
  // build (so it carries no annotation).
  MutexLock(FutexMutex& mutex, LockStats& stats, LockedOp op) KV_ACQUIRE(mutex) : mutex_(mutex) {
#ifdef KV_LOCK_STATS
    stats_ = &stats;
    op_ = op;
    asked_ = LockStats::nowNs();
    mutex_.lock();
    got_ = LockStats::nowNs();
#else
    (void)stats;
    (void)op;
    mutex_.lock();
#endif
  }
  ~MutexLock() KV_RELEASE() {
#ifdef KV_LOCK_STATS
    if (stats_ != nullptr) stats_->record(op_, got_ - asked_, LockStats::nowNs() - got_);
#endif
    mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  FutexMutex& mutex_;
#ifdef KV_LOCK_STATS
  LockStats* stats_ = nullptr;  // null: an untimed hold
  LockedOp op_ = LockedOp::Get;
  uint64_t asked_ = 0;
  uint64_t got_ = 0;
#endif
};
