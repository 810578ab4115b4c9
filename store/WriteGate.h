// Keeps a store's version from being swapped while changes are between
// their queueing and their apply: a change passes the gate before it is
// queued (a put before it appends to the current version) and leaves once
// its group applied it, so that it finishes on the version it started on.
// A compaction closes the gate before its last hold of the lock: changes
// that come then wait at the gate, the ones inside finish, and the swap
// happens with none between queueing and apply. Then it opens the gate
// again.
//
// Passing costs two atomic operations while the gate is open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class WriteGate {
 public:
  // What a change that finds the gate closed does before it waits for it
  // to open: a thread that holds passes of changes it queued and leads
  // itself (PutGroup::queue) lets them go first, or the gate would wait
  // for them while they wait for it.
  struct BeforeWaiting {
    void (*run)(void* context);
    void* context;
  };

  // Held by a put from before its append until its commit returns.
  class Pass {
   public:
    explicit Pass(WriteGate& gate, const BeforeWaiting* before = nullptr) : gate_(gate) { gate_.enter(before); }
    ~Pass() { gate_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    WriteGate& gate_;
  };

  // Closes the gate and returns once no put is inside. One closer at a time.
  void close();
  // Opens it again, letting the waiting changes in.
  void open();

 private:
  void enter(const BeforeWaiting* before);
  void leave();

  // Invariant: inside_ counts the changes that passed and have not left, plus,
  // for a moment, those that found the gate closed and are turning back.
  std::atomic<int64_t> inside_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;  // for the waits below; guards no field
  std::condition_variable opened_;
  std::condition_variable emptied_;
};
