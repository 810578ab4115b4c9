// One version of the store the server serves: a data directory, opened
// once, and what belongs to it (its index and its metadata log's state).
// Every file of the store is opened relative to the directory's descriptor,
// and opened and closed within each operation; only the descriptors its
// syncs use are kept (SyncedFiles), for as long as the version lives.
//
// Versions are shared (std::shared_ptr): the store holds the current one,
// and a call that works without the store's lock pins the version it
// started on and finishes on it. A compaction builds the next version and
// makes it current in one hold of the lock; the old one goes when its last
// pin is released, and with it, when the compaction asked for that
// (onRelease), its directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/UniqueFd.h"
#include "store/directory/DirectoryLock.h"
#include "store/durability/SyncedFiles.h"
#include "store/format/ShardLengths.h"
#include "store/format/ShardRecords.h"
#include "store/index/LiveIndex.h"
#include "store/log/MetadataLog.h"

// Owns its directory's descriptor, its index and its lock on the directory.
// The index and the log are guarded by the lock of the store that serves
// the version (Store: reached through its current version only), or are
// its only user's; the directory's descriptor never changes, so reading
// and appending records need no lock.
class StoreVersion {
 public:
  // The store in the directory `dir`; an empty descriptor stands for the
  // working directory, as it is at each call.
  explicit StoreVersion(UniqueFd dir = UniqueFd());
  StoreVersion(const StoreVersion&) = delete;
  StoreVersion& operator=(const StoreVersion&) = delete;
  // Runs the onRelease action, if any.
  ~StoreVersion();

  // Opens `path` as a version; nullptr with `why` when it cannot.
  static std::shared_ptr<StoreVersion> open(const std::string& path, std::string& why);

  // The directory's descriptor, or AT_FDCWD.
  int dirFd() const { return dirFd_; }

  // Loads the metadata file into the index (LiveIndex::load). True when
  // loaded or when the file does not exist (a new store); false with
  // `error`, and the index empty, when it exists but cannot be read (a
  // symbolic link to nothing counts as existing). With `checkShards` (the
  // server's start), a live line whose record is not in its shard (past
  // the shard's end, other bytes than the key's in front of the value, a
  // zero byte in the value: a shard cut short by a power loss or changed
  // from outside) is passed over, the key's earlier line standing;
  // index.unsoundLines() counts them, and the shards' lengths are watched
  // from then on (shardLengths). A shard that cannot be read there fails
  // the load: `error` says why and `file`, when given, names the shard
  // (metadata.txt otherwise).
  bool load(std::string* error = nullptr, bool checkShards = false, std::string* file = nullptr);

  // The value `record` names in the key's shard file (readShardRecord).
  ValueRead read(const std::string& key, const IndexRecord& record) const {
    return readShardRecord(dirFd_, key, record);
  }
  // Appends the pair's record to its shard file (appendShardRecord),
  // watched by shardLengths; `epoch`, when given, receives the append's
  // epoch (ShardLengths::Append::epoch), which its commit is checked by.
  std::optional<uint64_t> append(const std::string& key, const std::string& value, uint32_t* epoch = nullptr) {
    return appendShardRecord(dirFd_, key, value, &shardLengths, epoch);
  }

  // The key's latest value as the index names it (a key deleted or never
  // stored reads as Deleted or NoRecord).
  ValueRead readValue(const std::string& key) const;

  // A record an append wrote, to be made its key's current one.
  struct RecordToCommit {
    const std::string* key;
    uint64_t valueOffset;
    size_t valueSize;
    std::optional<uint64_t> sum = std::nullopt;  // the record's checksum, when known (RecordChecksums)
  };
  // The metadata line that makes the record its key's current one, added
  // to `lines`; false, nothing added, when the key or the size is above its
  // limit (the index's record could not hold it).
  static bool addLiveLine(std::string& lines, const std::string& key, uint64_t valueOffset, size_t valueSize);
  // A committed record's index entry: the line counted, the key live.
  // Under the owner's lock; may throw
  // std::bad_alloc (the index grows), the index then as before.
  // `checkTag`: the bits of the record's checksum a read compares
  // (checkTagOf), or 0.
  void applyLive(const std::string& key, uint64_t valueOffset, size_t valueSize, uint32_t checkTag = 0);

  // For an owner that is the store's only writer (a tool, a test, the
  // thin face FileService), one change at a time: the records an append
  // wrote made their keys' current ones, in their order, all their lines
  // in one write, then their index entries; false, the index as before,
  // when the lines could not be written or a size is above its limit.
  // The store's writer (Store) makes the same change in the same steps,
  // with its syncs between them.
  bool commitAlone(const std::vector<RecordToCommit>& records);
  // The pair stored: record, line, index entry; false when refused
  // (storeRefusal) or when a write fails, with the shard cut back (or
  // removed when this call made it) and the index as before.
  bool storeAlone(const std::string& key, const std::string& value);
  // Appends one record's metadata line, counted in the index; the index's
  // entry is the caller's to change.
  bool appendLine(const std::string& key, const IndexRecord& record);

  // Keeps the lock on the directory for as long as the version lives.
  void holdLock(std::unique_ptr<DirectoryLock> lock) { lock_ = std::move(lock); }
  // Sets what to do when the version goes (the last pin released).
  void onRelease(std::function<void()> action) { onRelease_ = std::move(action); }

  LiveIndex index;
  MetadataLog log;
  // The one bound of every reader of metadata.txt while the version is
  // served (the compaction's snapshot and catch-up, a cut's settlement):
  // the length of the file that holds only lines of changes applied to the
  // index (-1: not measured yet, no change made). Past it lie only lines a
  // writer has written and not yet applied (and may still take back) and
  // lines of a failed write that could not be cut back (MetadataLog).
  // Guarded by the lock of the store that serves the version; set by that
  // store's writer when it applies a group, to the log's length then.
  int64_t appliedLogLength = -1;
  // That bound now: appliedLogLength, or before the writer's first group
  // the log's expected length (every append then was made under the
  // lock), or metadata.txt's length before any append (0 when it does not
  // exist); never more than the file's length. False, with `why`, when the file cannot be measured. Under the
  // lock of the store that serves the version.
  bool appliedLog(uint64_t& length, std::string& why) const;
  // The lengths its shards are known to have; armed by a checked load, and
  // for each version a compaction makes while the store is served.
  ShardLengths shardLengths;

 private:
  UniqueFd dir_;
  const int dirFd_;

 public:
  // What the version keeps to sync its files (borrows dirFd_).
  SyncedFiles syncedFiles{dirFd_};

 private:
  std::unique_ptr<DirectoryLock> lock_;
  std::function<void()> onRelease_;
};
