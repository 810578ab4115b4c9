// The store's writer queue: every change waits here to be written, in
// groups, by one writer at a time (the leader): puts whose records are
// already in their shard files, deletes, and gets' write-backs. The first
// to arrive leads: it takes every change waiting at that moment, itself
// included, as one group, and commits it (Store: the group's lines in one
// write and their syncs, holding only the lead, then the index and the
// cache under the store's lock); the others wait until their change is
// committed and then reply: one of them spinning briefly, the rest asleep.
// The order of the lines in the metadata file is the order in which the
// changes are applied: the lead is handed on (handOn) only once a group is
// applied, so the next group writes and syncs while the one before
// answers its calls.
//
// Under load a group holds about as many changes as there are workers, so
// the mutex is taken, and the metadata file opened, written and closed,
// once per group instead of once per change; alone, a change is a group of
// one.
//
// A detached put (submit()) does not wait: its thread goes back to serving
// as soon as the put is in the queue, and a writer thread of the group
// leads the put's group and tells it the outcome (Detached::done). So a
// group can hold every put in flight, not only one per worker, which is
// what makes a group whose commit waits for the disk (SYNC always) pay: one
// sync for all of them, whatever the number of workers (a worker that led
// would take no calls while it syncs). A leader that hands the lead on to
// a detached put wakes the other writer thread to lead it while it answers
// its own group's calls; a waiting put at the front takes the lead over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/SwapBarrier.h"
#include "store/format/IndexRecord.h"

class PutGroup {
 public:
  PutGroup();
  // With a spin budget of its own, in nanoseconds (0: waiters only sleep).
  explicit PutGroup(int64_t spinBudgetNs);
  // Ends the writer threads; no change may be queued any more.
  ~PutGroup();
  PutGroup(const PutGroup&) = delete;
  PutGroup& operator=(const PutGroup&) = delete;

  struct Put;
  // Told, by the thread that committed it and with no lock of the group
  // held, that a detached put's group was committed: its reply and outcome
  // are set. Told exactly once; whatever done() throws is its own (it is
  // not told again, and the other puts are still told). The Put may be gone
  // once done() returns.
  class Detached {
   public:
    virtual void done(Put& put) = 0;

   protected:
    ~Detached() = default;
  };

  // One change, owned by the thread that serves it (on its stack) until
  // commit() returns; a detached put by its maker until its done().
  struct Put {
    enum class Kind : uint8_t {
      Put,        // the record at valueOffset made the key's current one
      Delete,     // the key marked deleted (value unused)
      WriteBack,  // a get's copy of the value at valueOffset made current,
                  // only while the key still has the record the get read
      Settle,     // no change of its own: the cuts found so far settled, as
                  // every group does first (key and value empty)
    };
    Put(const std::string& key, const std::string& value, uint64_t valueOffset, const std::string& logPrefix,
        Kind kind = Kind::Put)
        : key(key), value(value), valueOffset(valueOffset), logPrefix(logPrefix), kind(kind) {}

    const std::string& key;
    const std::string& value;
    uint64_t valueOffset;           // where the append put the value
    uint32_t cutEpoch = 0;          // the cuts of its shard its append had seen (ShardLengths)
    uint64_t recordSum = 0;         // its record's checksum (RecordChecksums), taken before the append
    bool recordCut = false;         // set by the commit: a cut found since its append took its record
    const std::string& logPrefix;   // colorlog::threadPrefix() of the serving thread, for its log lines
    const Kind kind;
    // A write-back's: the record the get read and the version it read it
    // in (pinned by the get's thread while it waits).
    IndexRecord readRecord;
    const void* readVersion = nullptr;
    // Set by the group's commit, under the store's lock: whether the change
    // was made, and whether the key was live before it (a put replaced a
    // value; a delete found the key live, else it wrote nothing).
    bool made = false;
    bool wasLive = false;
    std::string reply;              // set by the group's commit
    Detached* detached = nullptr;   // set for a put given to submit()
    bool commitThrew = false;       // set when its group's commit ended in an exception
    // A detached put's pass of its store's swap barrier, held from before its
    // append until its group is committed (released by the commit).
    std::optional<SwapBarrier::Pass> pass;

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
  // of this object held. It may call handOn() once the group is applied;
  // else the lead is handed on when it returns.
  using Commit = std::function<void(const std::vector<Put*>& group)>;

  // Returns once `put` is committed and its reply set: by the group of
  // another put that leads, or by a group that this put leads and commits
  // through `commit`.
  void commit(Put& put, const Commit& commit);
  // Queues `put`, whose `detached` is set, and returns at once: a group's
  // leader takes it up, or a writer thread of the group (started with the
  // first call, leading through `commit`; this thread itself leads when no
  // writer thread could be started).
  void submit(Put& put, const Commit& commit);
  // Queues `put`, whose `detached` is set, and returns at once, leading
  // nothing and waking no writer thread: the caller leads it later through
  // leadQueued() (a server's only worker, once its completion queue has no
  // call ready), unless a change of another thread's group takes it first.
  void queue(Put& put);
  // Leads the changes waiting, through `commit`, when no one leads them;
  // returns once they are committed and their detached puts told.
  void leadQueued(const Commit& commit);

  // For the commit of the group being led, once it is applied: lets the
  // group's waiting puts go and hands the lead on, so that the next group
  // is written while this one answers. Only the leading thread calls it.
  void handOn();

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
  // The group being led and what release() made of it; the leader's own.
  struct Led {
    std::vector<Put*>* group = nullptr;
    const Put* leader = nullptr;
    bool released = false;
    size_t detachedCount = 0;  // after release: the group's first ones, to be told
    bool more = false;         // after release: the lead was given up to detached puts
  };
  // Lets go the group's puts other than `led.leader`, moving the detached
  // ones to the front of the group to be told outside the lock (nothing is
  // allocated); then hands the lead to the first put waiting, if any, or
  // gives it up when the front put is detached (waking a writer thread),
  // for the calling thread to take again after answering if no other has.
  void release(Led& led) noexcept;
  // A writer thread: leads whenever detached puts wait and no one leads.
  void writerLoop();
  // Starts the writer threads once; false when none runs.
  bool startWriters(const Commit& commit);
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
  // The writer threads, their commit (set once, before they start) and
  // their wake-up, signalled under mutex_ when detached puts wait and no
  // one leads; stopping_ ends them.
  static constexpr size_t kWriters = 2;
  Commit writerCommit_;
  std::vector<std::thread> writers_;
  bool writersStarted_ = false;  // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  std::condition_variable writerWake_;
};
