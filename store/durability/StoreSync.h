// What the store does, by sync mode, to make its changes outlast a machine
// crash, and the latch that stops all changes once a sync has failed.
//
// Every change the store writes (a group of puts and deletes, a cut
// settlement; PutGroup's writer queue) is synced by the writer that wrote
// its lines, holding only the writer's lead, never the store's lock
// (syncChange):
//   always    the shards its lines point into and metadata.txt are synced
//             at once (fdatasync, side by side on the sync threads), then
//             the directory when a name is new to it; the change is
//             answered only after
//   everysec  the files are noted, with the version they belong to pinned,
//             for the next round (syncRound, on the Syncer's thread)
//   no        nothing
// A get's write-back is never synced: the line before it still stands.
// The shards and the lines are synced side by side, not one after the
// other: a line that reaches the disk before its record is not applied by
// the next load (its record is not whole), and the key's earlier line
// stands, which is what a crash before the sync leaves too.
//
// A false from a sync fails the whole change: the writer takes back its
// lines and touches no index, and the latch is set. After a failed fsync
// the kernel may have dropped the data while marking its pages clean, so
// a later sync that succeeds proves nothing: only a restart, which reads
// the files again, lifts the latch. The latch is checked before the lines
// are written and again after the syncs, so a change whose syncs ran
// beside a failed one is failed too.
//
// A version owns what it syncs (SyncedFiles: one kept descriptor per
// file); every sync holds a pin of the version, so a compaction's swap
// never removes a directory under a sync, and a retired version's files
// are no error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/durability/SyncMode.h"
#include "store/durability/SyncedFiles.h"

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

  // A compaction swapped in a new version of the store, synced whole: what
  // was noted in the old one is dropped, and with it the old one's pin.
  void follow();

  bool mayChange() const { return !latched_.load(std::memory_order_acquire); }

  // A change's syncs, as the mode asks (see above), in the version whose
  // files are `files`, kept whole by `pin` while they run. `shards`: the
  // shards its lines point into; `changes`: how many changes it holds.
  // False, latched, when a sync failed or the latch was set meanwhile.
  bool syncChange(SyncedFiles& files, const std::shared_ptr<const void>& pin, const std::vector<std::string>& shards,
                  uint64_t changes);
  // After metadata.txt was cut back (a failed change's lines taken back):
  // the cut is synced as the change would have been, so that a crash
  // cannot bring the lines back. False, latched, when that sync failed.
  bool syncCut(SyncedFiles& files, const std::shared_ptr<const void>& pin);

  // One everysec round: syncs the files noted since the last round, of the
  // version they were noted in, pinned (shards and metadata.txt at once,
  // then the directory for new names). Taken from the notes at once and
  // done without holding anything a change waits for. False when a sync
  // failed (latched).
  bool syncRound();

  // Sets the latch from outside the syncs (a compaction whose swap could
  // not be flushed): logged, as a failed sync is.
  void fail(const std::string& cause);
  // Called once, with the cause, when the latch is set (the health service
  // follows it); set before the first change.
  void onLatch(std::function<void(const std::string& cause)> listener);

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

  // Syncs the named files of `files` side by side; false (latched) when one
  // failed. A shard that does not exist was never written by the lines that
  // name it and needs no sync; in a retired version no file need exist.
  bool syncFiles(SyncedFiles& files, const std::vector<std::string>& names, bool dataOnly);
  bool syncDirectoryFor(SyncedFiles& files, const std::vector<std::string>& names);
  void latch(const std::string& cause);

  std::atomic<SyncMode> mode_{SyncMode::No};
  std::atomic<bool> latched_{false};
  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> changes_{0};
  std::atomic<uint64_t> rounds_{0};
  std::atomic<uint64_t> failures_{0};

  // Guards the fields below. Held only to read or change them, never
  // across a sync: a round's syncs must not hold up a change's notes.
  mutable std::mutex mutex_;
  // What the next round syncs: the version noted (its files and its pin),
  // its shards written since the last round, whether metadata.txt was.
  SyncedFiles* notedFiles_ = nullptr;
  std::shared_ptr<const void> notedPin_;
  std::vector<std::string> notedShards_;  // sorted, each once
  bool notedMetadata_ = false;
  std::string latchCause_;
  std::function<void(const std::string&)> onLatch_;
};
