// Keeps a store's version from being swapped while changes are between
// their queueing and their apply: a change passes the barrier before it is
// queued (a put before it appends to the current version) and leaves once
// its group applied it, so that it finishes on the version it started on.
// A compaction closes the barrier before its last hold of the lock: changes
// that come then wait at the barrier, the ones inside finish, and the swap
// happens with none between queueing and apply. Then it opens the barrier
// again.
//
// Passing costs two atomic operations while the barrier is open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class SwapBarrier {
 public:
  // What a change that finds the barrier closed does before it waits for it
  // to open: a thread that holds passes of changes it queued and leads
  // itself (PutGroup::queue) lets them go first, or the barrier would wait
  // for them while they wait for it.
  struct BeforeWaiting {
    void (*run)(void* context);
    void* context;
  };

  // Held by a put from before its append until its commit returns.
  class Pass {
   public:
    explicit Pass(SwapBarrier& barrier, const BeforeWaiting* before = nullptr) : barrier_(barrier) { barrier_.enter(before); }
    ~Pass() { barrier_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    SwapBarrier& barrier_;
  };

  // Closes the barrier and returns once no put is inside. One closer at a time.
  void close();
  // Opens it again, letting the waiting changes in.
  void open();

 private:
  void enter(const BeforeWaiting* before);
  void leave();

  // Invariant: inside_ counts the changes that passed and have not left, plus,
  // for a moment, those that found the barrier closed and are turning back.
  std::atomic<int64_t> inside_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;  // for the waits below; guards no field
  std::condition_variable opened_;
  std::condition_variable emptied_;
};
