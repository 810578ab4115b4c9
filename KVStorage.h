// The store on disk, as one object: value shard files and the metadata
// index (the files' names and format: store/format/StoreFileNames.h). A thin face
// over store/: the version of the store it works on (StoreVersion), whose
// files it opens and closes within each operation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/StoreVersion.h"
#include "store/format/IndexRecord.h"
#include "store/format/ShardRecords.h"
#include "store/format/StoreFileNames.h"
#include "store/format/StoreLimits.h"
#include "store/index/LiveIndex.h"
#include "store/index/StoreStats.h"

// One key's record: where its latest value lies, its size, whether deleted.
// The index holds the key itself once, beside the record, so the record
// carries no copy of it.
using FileMetaData = IndexRecord;

// The storage class. Not thread-safe: each instance has one owner that calls
// it one operation at a time (the server while it is being built, a tool, a
// test). Instances share nothing in memory, only the files.
//
// Invariant: fileMetaDataMap holds every key whose last line in metadata.txt
// is live, with that line's record, and knows the keys whose last line is a
// deletion, as far as this instance wrote or loaded them. A change reaches
// the index only once its line is written: a write that fails leaves the
// index and metadata.txt as they were; pushKeyFile also cuts its shard back,
// while a record appendRecord left names nothing.
//
// Two operations are static and touch no instance: appendRecord and
// readRecord may run on any thread at any time, as shard files only grow.
class FileService {
  // First of the members: fileMetaDataMap refers into it.
  std::shared_ptr<StoreVersion> version_;

 public:
  // Longest key and value, in bytes, that the store can hold and read back.
  static constexpr size_t kMaxKeyBytes = ::kMaxKeyBytes;
  static constexpr size_t kMaxValueBytes = ::kMaxValueBytes;
  // Why a read failed when its record is not the key's (ShardRecords.h).
  static constexpr const char* kNotTheKeysRecord = ::kNotTheKeysRecord;
  static constexpr const char* kNotTheValue = ::kNotTheValue;

  using ValueRead = ::ValueRead;

  // The store in the working directory.
  FileService();
  // The store of `version` (its index, loaded or not, becomes this one's).
  explicit FileService(std::shared_ptr<StoreVersion> version);
  // The moved-from instance is left with nothing but its destructor.
  FileService(FileService&& other) noexcept;
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // The metadata index: a record for every live key, with the store's
  // totals. A deleted key has no record (it answers as one never stored).
  // The version's own.
  LiveIndex& fileMetaDataMap;

  // The version this instance works on, to hand to a cache that serves it.
  const std::shared_ptr<StoreVersion>& version() const { return version_; }

  // Name of the key's shard file, "<shard>.txt".
  std::string getFilePath(const std::string& key);

  // Appends `line` to `path` in the store's directory, a regular file
  // (created when missing). A torn last line (text after the last line
  // feed, left by a crash) is cut off first, so `line` starts a line of its
  // own. True when the whole text was written and the file closed; on any
  // failure the file is cut back to its whole lines as they were before the
  // call (MetadataLog).
  bool writeToFile(const std::string& path, const std::string& line);

  // Reads the key's latest value from its shard file, which must be a
  // regular file (a symbolic link to one is followed); it is opened without
  // blocking, so a FIFO in its place cannot hang the caller.
  ValueRead readValue(const std::string& key);

  // The same read for a copy of the key's record taken earlier from an
  // instance's index (a deleted record reads as Deleted), in the working
  // directory. Uses no instance, so it may run without the owner's lock.
  static ValueRead readRecord(const std::string& key, const FileMetaData& record);

  // The key's latest value when readValue found one; the empty string for
  // every other outcome, failures included.
  std::string getValue(const std::string& key);

  // Stores the value under the key. 1 when stored; 0 when refused (see
  // refusal) or when any write fails, with the index and the files unchanged
  // (the shard is cut back: sound only while no other thread appends to it).
  int pushKeyFile(const std::string& key, const std::string& value);

  // Appends the pair's record to the key's shard file in the working
  // directory (appendShardRecord); the position of the value's first byte
  // when the whole record was written. The pair must pass refusal().
  static std::optional<uint64_t> appendRecord(const std::string& key, const std::string& value);

  // Makes a record that appendRecord wrote the key's current one: its
  // metadata line, then its record in the index. 1 when both are done; 0
  // when the line could not be written or the key or `valueSize` is above
  // its limit, with the index as before and the record's bytes left
  // unreferenced.
  int commitRecord(const std::string& key, uint64_t valueOffset, size_t valueSize);

  // A record that appendRecord wrote, to be made its key's current one.
  using RecordToCommit = StoreVersion::RecordToCommit;
  // commitRecord for several records at once, in their order: all their
  // metadata lines in one write, then their records in the index, a later
  // one of a key standing over an earlier. 1 when both are done; 0 when the
  // lines could not be written, with the index and metadata.txt as before
  // and the records' bytes unreferenced.
  int commitRecords(const std::vector<RecordToCommit>& records);

  // Marks the key deleted. 1 when it was live and is now deleted; 0 when it
  // has no record or is already deleted; -1 when its metadata line could not
  // be written, the key staying live.
  int popKeyFile(const std::string& key);

  // The server configuration "../../Tavrin.conf" (found from the directory
  // the server was started in as its shell names it, WorkingDirectory.h) as
  // key -> integer, each value read as its key's row of ServerSettings.h
  // says (SYNC as syncModeCode of its word, CACHE_REPLACEMENT_TYPE as 1 for
  // LRU, other keys as numbers); empty when the file cannot be read.
  std::map<std::string, int32_t> getConfig();

  // The client command file "../Mobrel.conf" as rows of {command, key, value};
  // empty when the file cannot be read.
  std::vector<std::vector<std::string>> getClientConfig();

  // Appends the key's current record to metadata.txt; true when written,
  // false also when the key has no record (is not live).
  bool putMetaData(const std::string& key);
  // Appends `record` as the key's metadata line; true when written. The
  // index is not changed: a caller that changes the record does so after.
  bool putMetaData(const std::string& key, const FileMetaData& record);

  // Loads metadata.txt into the index (StoreVersion::load): the last line
  // of each key winning; malformed lines and a torn last line skipped. True
  // when loaded or when the file does not exist (a new store). False when
  // it exists but cannot be read: `error`, when given, then says why, and
  // the index is empty, so an owner must not serve from it. With
  // `checkShards` (as the server starts), a line whose record is not in its
  // shard is passed over (StoreVersion::load).
  bool getMetaData(std::string* error = nullptr, bool checkShards = false);

  // The store's totals, kept by the index as it loads and as each change is
  // committed.
  const StoreStats& stats() const { return fileMetaDataMap.stats(); }

  // Why the pair cannot be stored (storeRefusal).
  static std::string refusal(const std::string& key, const std::string& value);
};

// Paths that the programs read, relative to their working directory.
inline constexpr const char* kServerConfigPath = "../../Tavrin.conf";
inline constexpr const char* kClientConfigPath = "../Mobrel.conf";
inline constexpr const char* kMetadataPath = kMetadataFileName;
