// What the store does, by sync mode, to make its changes outlast a machine
// crash, and the latch that stops all changes once a sync has failed.
//
// Every change the store commits (a group of puts, a put's copy written
// again by a get that missed the cache, a deletion) goes through it, under
// the store owner's lock, in this order:
//   1. mayChange()                  false while latched: the change is refused
//   2. beforeLines(dir, shards)         always: each shard the lines point into is
//                                   synced (fdatasync, once per commit), then
//                                   the directory when one of them is new to it
//   3. the lines go to metadata.txt
//   4. afterLines(dir, shards, n)    always: metadata.txt is synced;
//                                   everysec: the files are noted for the
//                                   next round (syncRound, on the Syncer's
//                                   thread)
// A false from 2 or 4 fails the whole commit: the caller leaves (or takes
// back) its lines and touches no index, and the latch is set. After a failed
// fsync the kernel may have dropped the data while marking its pages clean,
// so a later sync that succeeds proves nothing: only a restart, which reads
// the files again, lifts the latch.
//
// Files are named relative to the directory of the store version that the
// change is made in (AT_FDCWD: the working directory). A compaction's swap
// of versions (follow()) forgets which names the directory is known to
// hold, since the new directory may lack some (it holds every file it has
// synced, as the compaction syncs it), and what was noted in the old one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "store/SyncMode.h"
#include "store/UniqueFd.h"

class StoreSync {
 public:
  // The one the store of this process uses.
  static StoreSync& process();

  // Sets the mode, lifts the latch and forgets every note and figure: once
  // at start, before the first change (the tests, per case). `syncNow`: the
  // files already in the working directory, and the directory, are synced
  // first, so that what an earlier run left unsynced does not stand under
  // a line this run syncs; false, with `why`, when that fails.
  bool configure(SyncMode mode, bool syncNow, std::string& why);
  SyncMode mode() const { return mode_.load(std::memory_order_acquire); }

  // A compaction swapped in a new version of the store, synced whole.
  void follow();

  bool mayChange() const { return !latched_.load(std::memory_order_acquire); }
  // The shards and the metadata file are those of the directory `dirFd`.
  bool beforeLines(int dirFd, const std::vector<std::string>& shards);
  bool afterLines(int dirFd, const std::vector<std::string>& shards, uint64_t changes);

  // One everysec round: syncs the shards noted since the last round, then
  // the directory when one of them is new to it, then metadata.txt. Taken
  // from the notes at once and done without holding anything a commit
  // waits for. False when a sync failed (latched).
  bool syncRound();

  struct Figures {
    uint64_t syncs = 0;          // fsync and fdatasync calls made
    uint64_t commits = 0;        // commits made durable before their reply (always)
    uint64_t changes = 0;        // changes those commits held
    uint64_t rounds = 0;         // everysec rounds that synced something
    uint64_t failures = 0;       // syncs that failed
    bool refusing = false;       // latched
  };
  Figures figures() const;
  // Why the latch is set; empty while it is not.
  std::string latchCause() const;

 private:
  StoreSync() = default;

  // Syncs the named files of the working directory; false (latched) at the
  // first that fails. A shard that does not exist was never written by the
  // lines that name it and needs no sync.
  bool syncFiles(int dirFd, const std::vector<std::string>& names, bool dataOnly);
  bool syncDirectoryFor(int dirFd, const std::vector<std::string>& shards);
  bool syncFile(int dirFd, const std::string& name, bool dataOnly, bool missingIsFine);
  void latch(const std::string& cause);

  std::atomic<SyncMode> mode_{SyncMode::No};
  std::atomic<bool> latched_{false};
  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> changes_{0};
  std::atomic<uint64_t> rounds_{0};
  std::atomic<uint64_t> failures_{0};

  // Guards the fields below. Held only to read or change them, never
  // across a sync: a round's syncs must not hold up a commit's notes.
  mutable std::mutex mutex_;
  std::set<std::string> notedShards_;  // written since the last round
  bool notedMetadata_ = false;         // metadata.txt written since the last round
  // Shard names the directory is known to hold on disk (synced since
  // they were made).
  std::set<std::string> durableNames_;
  // The directory the noted files are in, kept open for the round, so that
  // a round that runs while a swap replaces it finishes on the one noted.
  std::shared_ptr<UniqueFd> notedDir_;
  std::string latchCause_;
};
