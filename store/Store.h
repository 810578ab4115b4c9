// The store's write protocol in one place: the lock, the group commit of
// puts, the metadata log and the index updates, over the current version
// of the store (StoreVersion).
//
// A put appends its record to its shard file in the current version
// without the lock, then waits in the put group (PutGroup) for a leader to
// commit it with the puts beside it, in one hold of the lock:
//   0. the cuts of shards found since the last commit are settled
//      (ShardCuts: the keys whose records a cut took get their earlier
//      sound records, in one write of lines), and a put whose own record a
//      cut took is failed, its key's earlier record standing;
//   1. each put is told whether it replaces a live value;
//   2. room is made for the group: the group's metadata lines are
//      formatted, every record goes into the index (each one's prior entry
//      kept, to be put back), and the cache in front of the store makes
//      room for its replies and log lines (Committer::prepare); anything
//      that fails here fails the group with nothing written;
//   3. the lines go to the metadata log in one write (MetadataLog);
//   4. the cache takes its part (Committer::committed), which cannot fail:
//      at worst a key goes uncached.
// A group that fails puts back the index, leaves the cache as it was and
// answers every put "write failed". This is the one place where a group's shard
// records reach the disk before its lines do (StoreSync, by the SYNC mode):
// the shards written are synced before the lock is taken, the metadata file
// right after step 3 (writeChange); a get's write-back and a delete go
// through writeChange too.
//
// A put passes the write gate (WriteGate) before its append and leaves it
// once committed, so that a compaction's swap never falls between the two:
// a put finishes on the version it appended to, and nothing is done again.
// A get that misses pins the version it looked the key up in and reads from
// it, without the lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kvcache/CacheMutex.h"
#include "kvcache/LockStats.h"
#include "store/PutGroup.h"
#include "store/StoreStats.h"
#include "store/StoreVersion.h"
#include "store/ThreadSafety.h"
#include "store/WriteGate.h"

class Store {
 public:
  // What the cache in front of the store does for each put of a group,
  // called with the store's lock held, in the group's order.
  class Committer {
   public:
    virtual ~Committer() = default;
    // True when the key is cached (a live value the store need not look up).
    virtual bool holds(const std::string& key) = 0;
    // Before the group's lines are written: room for the put's reply in
    // `put` and for its log lines in `log`, so that committed() allocates
    // neither. May throw; the group then fails, the cache unchanged.
    virtual void prepare(PutGroup::Put& put, std::string& log) = 0;
    // The cache's part of a committed put, in the group's order: its entry,
    // its reply and outcome set in `put`, its log lines appended to `log`.
    virtual void committed(PutGroup::Put& put, std::string& log) noexcept = 0;
    // The reply, outcome and log lines of a put whose group failed, or
    // whose record a cut took (`put.recordCut`).
    virtual void failed(PutGroup::Put& put, std::string& log) = 0;
    // The key's committed record was cut from its shard and settled
    // (ShardCuts): the key now holds its earlier record, or none, and
    // leaves the cache.
    virtual void dropped(const std::string& key) noexcept = 0;
  };

  // Serves `first`, whose index its maker has loaded, from the data
  // directory `path` (the compaction's, by name: the name stays on the
  // current version).
  explicit Store(std::shared_ptr<StoreVersion> first, std::string path = ".");
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store's lock: guards the current version's index and log, and
  // everything of the cache in front of the store.
  CacheMutex mutex;
  // Wait and hold times of the operations; records only in a build with
  // KV_LOCK_STATS. Written under the lock only, by TimedGuard, which is
  // handed it before it takes the lock (so it carries no annotation).
  LockStats lockStats;

  StoreVersion& current() KV_REQUIRES(mutex) { return *current_; }
  // The current version, pinned: it stays whole, files and all, for as long
  // as the caller keeps it.
  std::shared_ptr<StoreVersion> pin() KV_REQUIRES(mutex) { return current_; }
  bool isCurrent(const StoreVersion& version) KV_REQUIRES(mutex) { return current_.get() == &version; }

  // Appends the put's record to the current version and commits it with the
  // puts beside it; `committer`'s stage() or failed() sets its reply. False,
  // with nothing committed and no reply, when the record could not be
  // appended.
  bool put(PutGroup::Put& put, Committer& committer) KV_EXCLUDES(mutex);
  // The same for a detached put (its `detached` set): returns once it is
  // queued for its group (PutGroup::submit), its reply told to it later by
  // the thread that commits the group. False, with nothing queued and no
  // reply, when the record could not be appended. The put must not be
  // touched once this returns true: it may be answered, and gone, already.
  bool submit(PutGroup::Put& put, Committer& committer) KV_EXCLUDES(mutex);

  // Makes a record that the current version's append wrote (at `epoch`,
  // StoreVersion::append) the key's current one: its metadata line, then
  // its index entry. False, with the index as before, when the line could
  // not be written or a cut took the record. Cuts found since the last
  // commit are settled first, `committer` told what leaves the cache.
  // `sum` is the record's checksum (RecordChecksums).
  bool commitRecord(const std::string& key, uint64_t valueOffset, size_t valueSize, uint32_t epoch, uint64_t sum,
                    Committer& committer) KV_REQUIRES(mutex);
  // Marks the key deleted: 1 when it was live, 0 when it was not, -1 when
  // its line could not be written (the key stays live).
  int deleteKey(const std::string& key) KV_REQUIRES(mutex);

  // Settles the cuts of the current version's shards found since the last
  // commit (ShardCuts): its lines in one write, then the index and the
  // cache. False, with `why`, when it could not be planned or written (the cuts wait for the next commit).
  bool settleCuts(Committer& committer, std::string& why) KV_REQUIRES(mutex);

  // A copy of the current version's totals, taken under the lock.
  StoreStats stats() KV_EXCLUDES(mutex);

  // For the compaction. Puts wait from closeWrites() until openWrites();
  // closeWrites() returns once no put is between its append and its commit.
  void closeWrites() KV_EXCLUDES(mutex) { gate_.close(); }
  void openWrites() { gate_.open(); }
  // Makes `next` the current version; calls that pinned the old one finish
  // on it.
  // The new version's shards are watched as the old one's were, and syncs
  // go to its directory.
  void swapIn(std::shared_ptr<StoreVersion> next) KV_REQUIRES(mutex);
  // The data directory's absolute name (resolved once, when the store was
  // made), or the name given when it could not be resolved.
  const std::string& path() const { return path_; }

  // How many puts wait in the group commit (for the tests).
  size_t waitingPuts() { return group_.waitingCount(); }

 private:
  // The version a put that holds a pass of the gate appends to: current_,
  // which no swap changes while a pass is held.
  StoreVersion& versionForPass(const WriteGate::Pass&) KV_NO_THREAD_SAFETY_ANALYSIS { return *current_; }
  // The version a group being committed appended to: every put of it holds
  // a pass of the gate until the group is committed.
  StoreVersion& versionOfGroup() KV_NO_THREAD_SAFETY_ANALYSIS { return *current_; }
  // Commits a group, as the header says; takes the lock.
  void commitGroup(const std::vector<PutGroup::Put*>& group, Committer& committer) KV_EXCLUDES(mutex);
  // Steps 1 to 3 for the group; false with nothing of it kept when it
  // failed (`why` says why when the log refused it). `shards`: the group's
  // shards, synced already as the mode asks.
  bool tryCommit(const std::vector<PutGroup::Put*>& group, const std::vector<std::string>& shards,
                 Committer& committer, std::string& log, std::string& why) KV_REQUIRES(mutex);
  // Whether the group's i-th put replaces a live value: one an earlier put
  // of the group stores, one cached, or one the index held (`prior`).
  bool liveBefore(const std::vector<PutGroup::Put*>& group, size_t i, Committer& committer,
                  const MetadataIndex::Prior& prior) KV_REQUIRES(mutex);

  std::shared_ptr<StoreVersion> current_ KV_GUARDED_BY(mutex);
  const std::string path_;
  PutGroup group_;
  WriteGate gate_;
};
