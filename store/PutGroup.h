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
//
// A detached put (submit()) does not wait: its thread goes back to serving
// as soon as the put is in the queue, and the thread that commits the put's
// group tells it the outcome (Detached::done). So a group can hold every put
// in flight, not only one per worker, which is what makes a group whose
// commit waits for the disk (SYNC always) pay: one sync for all of them. A
// leader that finds a detached put at the front of the queue gives the lead
// up before it answers its group's calls, so that the next put to come
// commits the next group meanwhile, and takes the queue up again itself if
// none came; a waiting put at the front takes the lead over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvcache/CacheOutcome.h"
#include "store/WriteGate.h"

class PutGroup {
 public:
  PutGroup();
  // With a spin budget of its own, in nanoseconds (0: waiters only sleep).
  explicit PutGroup(int64_t spinBudgetNs);

  struct Put;
  // Told, by the thread that committed it and with no lock of the group
  // held, that a detached put's group was committed: its reply and outcome
  // are set. The Put may be gone once done() returns.
  class Detached {
   public:
    virtual void done(Put& put) = 0;

   protected:
    ~Detached() = default;
  };

  // One put, owned by the thread that serves it (on its stack) until
  // commit() returns; a detached one by its maker until its done().
  struct Put {
    Put(const std::string& key, const std::string& value, uint64_t valueOffset, const std::string& logPrefix)
        : key(key), value(value), valueOffset(valueOffset), logPrefix(logPrefix) {}

    const std::string& key;
    const std::string& value;
    uint64_t valueOffset;           // where the append put the value
    uint32_t cutEpoch = 0;          // the cuts of its shard its append had seen (ShardLengths)
    uint64_t recordSum = 0;         // its record's checksum (RecordChecksums), taken before the append
    bool recordCut = false;         // set by the commit: a cut found since took its record
    const std::string& logPrefix;   // colorlog::threadPrefix() of the serving thread, for its log lines
    std::string reply;              // set by the group's commit
    CacheOutcome outcome;           // set by the group's commit, for the put's own thread to take
    Detached* detached = nullptr;   // set for a put given to submit()
    bool commitThrew = false;       // set when its group's commit ended in an exception
    // A detached put's pass of its store's write gate, held from before its
    // append until its group is committed (released by the commit).
    std::optional<WriteGate::Pass> pass;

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
  // Queues `put`, whose `detached` is set, and returns: at once when a group
  // is being committed (its leader takes the put up), else once this thread,
  // leading, has committed the groups in the queue.
  void submit(Put& put, const Commit& commit);

  // How many puts wait to be taken into a group.
  size_t waitingCount();
  // How many of them sleep (the one that spins, if any, is not counted).
  size_t sleepingCount();

 private:
  // Commits groups from the queue until it is empty, a waiting put stands
  // at its front (which takes the lead) or another thread took the lead;
  // `leader` is the calling thread's own put when it waits for it, null
  // when it is detached.
  void lead(const Put* leader, const Commit& commit);
  // Lets go the group's puts other than `leader`, detached ones into
  // `finished` to be told outside the lock; then hands the lead to the first
  // put waiting, if any. True when the front put is detached: the lead is
  // then given up, for the calling thread to take again after answering if
  // no other has.
  bool release(const std::vector<Put*>& group, const Put* leader, std::vector<Put*>& finished);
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
  // group; leading_ is true from the moment a thread is made leader until
  // it has released its group, and while it is true exactly one thread
  // leads (a thread that has given the lead up may still be answering the
  // detached puts of the group it committed).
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
