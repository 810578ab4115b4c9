// Group commit of puts: puts whose records are already in their shard files
// wait here for their metadata lines, index entries and cache entries. The
// first to arrive leads: it takes every put waiting at that moment, itself
// included, as one group, and commits the group (under the store's lock, with
// the lines of all in one write); the others wait until their put is
// committed and then reply: one of them spinning briefly, the rest asleep. Puts that arrive while a group is committed form
// the next group, led by the first of them once the current leader is done.
//
// Under load a group holds about as many puts as there are workers, so the
// mutex is taken, and the metadata file opened, written and closed, once per
// group instead of once per put; alone, a put is a group of one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kvcache/CacheOutcome.h"

class PutGroup {
 public:
  PutGroup();
  // With a spin budget of its own, in nanoseconds (0: waiters only sleep).
  explicit PutGroup(int64_t spinBudgetNs);

  // One put, owned by the thread that serves it (on its stack) until commit() returns.
  struct Put {
    Put(const std::string& key, const std::string& value, uint64_t valueOffset, const std::string& logPrefix)
        : key(key), value(value), valueOffset(valueOffset), logPrefix(logPrefix) {}

    const std::string& key;
    const std::string& value;
    uint64_t valueOffset;           // where the append put the value
    const std::string& logPrefix;   // colorlog::threadPrefix() of the serving thread, for its log lines
    std::string reply;              // set by the group's commit
    CacheOutcome outcome;           // set by the group's commit, for the put's own thread to take

   private:
    friend class PutGroup;
    enum class State { Waiting, Leading, Done };
    // Changed only under the group's mutex_, read by the put's own thread
    // also without it (while it spins). The last thing the changing thread
    // does with the Put: once the put's thread sees it leave Waiting, the
    // Put may be gone.
    std::atomic<State> state{State::Waiting};
    std::condition_variable wake;  // signalled, under mutex_, just before state leaves Waiting
  };

  // Commits the puts of a group, in the order given (their order of
  // arrival), and sets each one's reply. Called by the leader with no lock
  // of this object held.
  using Commit = std::function<void(const std::vector<Put*>& group)>;

  // Returns once `put` is committed and its reply set: by the group of
  // another put that leads, or by a group that this put leads and commits
  // through `commit`.
  void commit(Put& put, const Commit& commit);

  // How many puts wait to be taken into a group.
  size_t waitingCount();
  // How many of them sleep (the one that spins, if any, is not counted).
  size_t sleepingCount();

 private:
  // Hands the group's puts their replies and the lead to the first put
  // waiting, if any.
  void release(const std::vector<Put*>& group, const Put& leader);
  // Waits until `put` leaves Waiting: the first waiter to come while no
  // other spins spins about one group's commit, then sleeps; the others
  // sleep at once. Called without mutex_.
  void await(Put& put);
  // Spins until `put` leaves Waiting (true) or the budget is spent.
  bool spin(Put& put);
  // Sets `put`'s state, waking its thread. Called with mutex_ held.
  static void tell(Put& put, Put::State state);

  // Guards waiting_, leading_ and the state of every Put in them. Invariant:
  // waiting_ holds, in order of arrival, the puts not yet taken into a
  // group; leading_ is true from the moment a put is made leader until it
  // has released its group, and while it is true exactly one put leads.
  std::mutex mutex_;
  std::vector<Put*> waiting_;
  bool leading_ = false;
  size_t sleeping_ = 0;  // waiters asleep on their Put's wake
  // True while a waiter spins: the others sleep, so that spinning takes one
  // core at most, whatever the number of workers.
  std::atomic<bool> spinning_{false};
  // How long a waiting put spins before it sleeps, in nanoseconds; 0 on
  // one or two cores.
  const int64_t spinBudgetNs_;
};
