// One version of the store the server serves: a data directory, opened
// once, and what belongs to it (its index and its metadata log's state).
// Every file of the store is opened relative to the directory's descriptor,
// and opened and closed within each operation.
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

#include "store/DirectoryLock.h"
#include "store/MetadataIndex.h"
#include "store/MetadataLog.h"
#include "store/ShardLengths.h"
#include "store/ShardRecords.h"
#include "store/UniqueFd.h"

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

  // Loads the metadata file into the index (MetadataIndex::load). True when
  // loaded or when the file does not exist (a new store); false with
  // `error`, and the index empty, when it exists but cannot be read (a
  // symbolic link to nothing counts as existing). With `checkShards` (the
  // server's start), a live line whose record is not in its shard (past
  // the shard's end, other bytes than the key's in front of the value, a
  // zero byte in the value: a shard cut short by a power loss or changed
  // from outside) is passed over, the key's earlier line standing;
  // index.unheldLines() counts them, and the shards' lengths are watched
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

  // For an owner that is the store's only writer (a tool, a test, the
  // thin face FileService), one change at a time:
  // the record an append wrote made the key's current one, its metadata
  // line first, then its index entry; false, the index as before, when the
  // line could not be written or the sizes are above their limits.
  // `sum`, when known, is the record's checksum (RecordChecksums.h).
  bool commitAlone(const std::string& key, uint64_t valueOffset, size_t valueSize,
                   std::optional<uint64_t> sum = std::nullopt);
  // The pair stored: record, line, index entry; false when refused
  // (storeRefusal) or when a write fails, with the shard cut back (or
  // removed when this call made it) and the index as before.
  bool storeAlone(const std::string& key, const std::string& value);
  // Appends one record's metadata line, counted in the index; the index's
  // entry is the caller's to change.
  // Its entry in the checksums file carries `sum`, the record's checksum.
  bool appendLine(const std::string& key, const IndexRecord& record, std::optional<uint64_t> sum = std::nullopt);

  // Keeps the lock on the directory for as long as the version lives.
  void holdLock(std::unique_ptr<DirectoryLock> lock) { lock_ = std::move(lock); }
  // Sets what to do when the version goes (the last pin released).
  void onRelease(std::function<void()> action) { onRelease_ = std::move(action); }

  MetadataIndex index;
  MetadataLog log;
  // The lengths its shards are known to have; armed by a checked load, and
  // for each version a compaction makes while the store is served.
  ShardLengths shardLengths;

 private:
  UniqueFd dir_;
  const int dirFd_;
  std::unique_ptr<DirectoryLock> lock_;
  std::function<void()> onRelease_;
};
