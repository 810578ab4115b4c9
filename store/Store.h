// The store's write protocol in one place: the lock, the writer queue of
// every change (PutGroup: puts, deletes, gets' write-backs, cut
// settlements), the metadata log and the index updates, over the current
// version of the store (StoreVersion). LevelDB's write path in our words:
//
// A put appends its record to its shard file in the current version
// without the lock, then waits in the writer queue; a delete and a get's
// write-back (whose copy is appended already) wait there too. The writer at
// the head (the leader) takes every change waiting as one group and:
//   1. plans it under the store's lock: the cuts of shards found since the
//      last group settled first (CutSettlement: each key whose record a cut
//      took gets a line restating its earlier sound record, or deleting a
//      key with none; the one step that reads a file here, and only when a
//      cut waits), then each change's metadata line (a delete of a key not
//      live writes none; a write-back whose key changed since its get
//      looked, or that is cached, writes none; a put or write-back whose
//      own record a cut found since its append took writes none and
//      fails), and room for the cache's replies (PutCallbacks::prepare);
//      anything that fails here fails the group with nothing written;
//   2. writes the group's lines to the metadata log in one write and syncs
//      them as the SYNC mode asks (StoreSync::syncChange), holding only the
//      lead, never the store's lock: a cache hit never waits for a disk.
//      A group of write-backs alone is never synced;
//   3. takes the lock, applies the group to the index in its order, the
//      settlement first (each key's prior entry kept, to be put back), then
//      the cache takes its part (PutCallbacks::committed, which cannot fail;
//      PutCallbacks::dropped for every key the settlement changed); a put
//      whose record a cut found meanwhile took is checked again here and
//      fails, its line standing until the next group settles that cut;
//      the log's applied length (StoreVersion::appliedLogLength) moves to
//      the group's last line, and the lead is handed on, so the next group
//      writes and syncs while this one answers.
// A group that fails (its write, a sync, the index out of memory) puts back
// the index, takes its lines back (the cut synced as the lines would have
// been), leaves the cache as it was and answers every change "write
// failed". The changes hold the lead from their lines' write to their
// apply, so the order of the lines in metadata.txt is the order in which
// the changes are applied, and while the lead is held the index and the
// cache change only through it.
//
// Every change passes the swap barrier (SwapBarrier) before it is queued (a put
// before its append) and leaves it once applied, so that a compaction's
// swap never falls between the two: a change finishes on the version it
// was planned in, and nothing is done again. A get that misses pins the
// version it looked the key up in and reads from it, without the lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/FutexMutex.h"
#include "base/LockStats.h"
#include "base/MutexLock.h"
#include "base/ThreadSafety.h"
#include "store/PutGroup.h"
#include "store/StoreVersion.h"
#include "store/SwapBarrier.h"
#include "store/index/StoreStats.h"

class Store {
 public:
  // What the owner of the entries in front of the store (the cache) does
  // for each change of a group, with the store's lock held, in the group's
  // order.
  class PutCallbacks {
   public:
    virtual ~PutCallbacks() = default;
    // True when the key is held in front of the store (a write-back of it
    // is then not needed).
    virtual bool holds(const std::string& key) = 0;
    // Before the group's lines are written: room for the change's reply
    // and for its log lines in `log`, so that committed() allocates
    // neither. May throw; the group then fails, nothing changed.
    virtual void prepare(PutGroup::Put& change, std::string& log) = 0;
    // Its part of a change applied (`made`, `wasLive` set), in the group's
    // order: its entry, its reply, its log lines appended to `log`.
    virtual void committed(PutGroup::Put& change, std::string& log) noexcept = 0;
    // The reply and log lines of a change whose group failed, or whose
    // record a cut took (`change.recordCut`).
    virtual void failed(PutGroup::Put& change, std::string& log) = 0;
    // The key's committed record was cut from its shard and settled
    // (CutSettlement): the key now holds its earlier record, or none, and
    // leaves what is held in front of the store.
    virtual void dropped(const std::string& key) noexcept = 0;
  };

  // Serves `first`, whose index its maker has loaded, from the data
  // directory `path` (the compaction's, by name: the name stays on the
  // current version).
  explicit Store(std::shared_ptr<StoreVersion> first, std::string path = ".");
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store's lock: guards the current version's index and log, and
  // everything of the cache in front of the store. Never held across a
  // file's write or sync of a change.
  FutexMutex mutex;
  // Wait and hold times of the operations; records only in a build with
  // KV_LOCK_STATS. Written under the lock only, by MutexLock, which is
  // handed it before it takes the lock (so it carries no annotation).
  LockStats lockStats;

  StoreVersion& current() KV_REQUIRES(mutex) { return *current_; }
  // The current version, pinned: it stays whole, files and all, for as long
  // as the caller keeps it.
  std::shared_ptr<StoreVersion> pin() KV_REQUIRES(mutex) { return current_; }
  bool isCurrent(const StoreVersion& version) KV_REQUIRES(mutex) { return current_.get() == &version; }

  // Appends the put's record to the current version and commits it with the
  // changes beside it; `callbacks`'s committed() or failed() sets its reply.
  // False, with nothing committed and no reply, when the record could not
  // be appended or the store refuses changes (nothing is appended then).
  bool put(PutGroup::Put& put, PutCallbacks& callbacks) KV_EXCLUDES(mutex);
  // The same for a detached put (its `detached` set): returns once it is
  // queued for its group (PutGroup::submit), its reply told to it later by
  // the thread that commits the group. False, with nothing queued and no
  // reply, as for put(). The put must not be touched once this returns
  // true: it may be answered, and gone, already.
  bool submit(PutGroup::Put& put, PutCallbacks& callbacks) KV_EXCLUDES(mutex);
  // submit() for a thread that leads its puts' groups itself
  // (commitQueued()): the put is queued (PutGroup::queue) and no writer
  // thread is woken for it.
  bool queue(PutGroup::Put& put, PutCallbacks& callbacks) KV_EXCLUDES(mutex);
  // Commits the changes queued, when no one leads them; returns once they
  // are committed and told.
  void commitQueued(PutCallbacks& callbacks) KV_EXCLUDES(mutex);
  // A delete or a get's write-back (its kind set) through the writer queue;
  // returns once its group is committed or failed, `callbacks` told.
  void change(PutGroup::Put& change, PutCallbacks& callbacks) KV_EXCLUDES(mutex);
  // Settles the cuts of the current version's shards found so far, through
  // the writer queue (any group settles them first, CutSettlement), for a
  // reader that found one; `callbacks` told what leaves the cache. False,
  // with `why`, when they could not be planned or written (they wait for
  // the next group).
  bool settleCuts(PutCallbacks& callbacks, std::string& why) KV_EXCLUDES(mutex);

  // A copy of the current version's totals, taken under the lock.
  StoreStats stats() KV_EXCLUDES(mutex);

  // For the compaction. Changes wait from closeWrites() until openWrites();
  // closeWrites() returns once no change is between its queueing (a put's
  // append) and its apply.
  void closeWrites() KV_EXCLUDES(mutex) { barrier_.close(); }
  void openWrites() { barrier_.open(); }
  // Makes `next` the current version; calls that pinned the old one finish
  // on it. The new version's shards are watched as the old one's were; the
  // old one is retired from syncing (its changes are all in the new one).
  void swapIn(std::shared_ptr<StoreVersion> next) KV_REQUIRES(mutex);
  // The one bound of the compaction's readers of `version`'s metadata.txt
  // (StoreVersion::appliedLog): the length that holds applied changes
  // only; what a writer has written and not yet applied (or may still take
  // back), and the lines of a failed write that could not be cut back, lie
  // past it. False, with `why`, when the file cannot be measured.
  bool appliedLogLength(const StoreVersion& version, uint64_t& length, std::string& why) KV_REQUIRES(mutex);
  // The data directory's absolute name (resolved once, when the store was
  // made), or the name given when it could not be resolved.
  const std::string& path() const { return path_; }

  // How many changes wait in the writer queue (for the tests).
  size_t waitingPuts() { return group_.waitingCount(); }

 private:
  // The version a change that holds a pass of the barrier is made in:
  // current_, which no swap changes while a pass is held.
  StoreVersion& versionForPass(const SwapBarrier::Pass&) KV_NO_THREAD_SAFETY_ANALYSIS { return *current_; }
  // The version of the group being committed, pinned: every change of it
  // holds a pass of the barrier until the group is applied.
  std::shared_ptr<StoreVersion> versionOfGroup() KV_NO_THREAD_SAFETY_ANALYSIS { return current_; }
  // Commits a group, as the header says; the caller holds the lead.
  void commitGroup(const std::vector<PutGroup::Put*>& group, PutCallbacks& callbacks) KV_EXCLUDES(mutex);
  // Step 1: the group's lines into `lines`, the shards they point into
  // into `shards`; false when the group must fail.
  bool planGroup(const std::vector<PutGroup::Put*>& group, StoreVersion& version, PutCallbacks& callbacks) KV_REQUIRES(mutex);
  // Step 3's index part; false, with the index as before, when it ran out
  // of memory.
  bool applyGroup(const std::vector<PutGroup::Put*>& group, StoreVersion& version) KV_REQUIRES(mutex);
  // Passes the swap barrier into `pass`; at a closed barrier the changes queued
  // and not led are committed first.
  void enterGate(std::optional<SwapBarrier::Pass>& pass, PutCallbacks& callbacks) KV_EXCLUDES(mutex);
  // A detached put's pass and append, as for submit().
  bool appendDetached(PutGroup::Put& put, PutCallbacks& callbacks) KV_EXCLUDES(mutex);
  // Whether a cut found since the change's append took its record.
  static bool recordCut(StoreVersion& version, const PutGroup::Put& change);

  std::shared_ptr<StoreVersion> current_ KV_GUARDED_BY(mutex);
  const std::string path_;
  PutGroup group_;
  SwapBarrier barrier_;
};
