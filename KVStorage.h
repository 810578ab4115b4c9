// The store on disk: value shard files and the metadata index.
//
// Files, all relative to the working directory:
//   <shard>.txt   records appended back to back: the key's bytes, then the
//                 value's bytes; <shard> is the byte sum of the key (bytes
//                 read as signed) modulo 30, from -29 to 29.
//   metadata.txt  one line "key:val_size:offset:deleted\n" per record change;
//                 the last line of a key says where its latest value lies.
// Both only ever grow. Every operation opens and closes its files itself; no
// file stays open between operations.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/IndexRecord.h"
#include "store/MetadataIndex.h"
#include "store/StoreLimits.h"
#include "store/StoreStats.h"

// One key's record: where its latest value lies, its size, whether deleted.
// The index holds the key itself once, beside the record, so the record
// carries no copy of it.
using FileMetaData = IndexRecord;

// The storage class. Not thread-safe: each instance has one owner that calls
// it one operation at a time (a cache under its mutex, or the server while it
// is being built). Instances share nothing in memory, only the files.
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
 public:
  // Longest key and value, in bytes, that the store can hold and read back.
  static constexpr size_t kMaxKeyBytes = ::kMaxKeyBytes;
  static constexpr size_t kMaxValueBytes = ::kMaxValueBytes;

  // The metadata index: a record for every live key, with the store's
  // totals. A deleted key has no record (it answers as one never stored).
  MetadataIndex fileMetaDataMap;

  FileService();

  // Name of the key's shard file, "<shard>.txt".
  std::string getFilePath(const std::string& key);

  // Appends `line` to `path`, a regular file (created when missing). A torn
  // last line (text after the last line feed, left by a crash) is cut off
  // first, so `line` starts a line of its own. True when the whole text was
  // written and the file closed; on any failure the file is cut back to its
  // whole lines as they were before the call.
  bool writeToFile(const std::string& path, const std::string& line);

  // What reading a key's value found.
  struct ValueRead {
    enum class Outcome {
      Found,     // `value` is the stored value (it may be empty)
      NoRecord,  // the key was never stored
      Deleted,   // the key is deleted
      NoShard,   // its shard file does not exist
      PastEnd,   // its shard file is too short to hold the recorded value
      Failed,    // its shard file exists but could not be opened or read
    };
    Outcome outcome = Outcome::NoRecord;
    std::string value;   // Found: the stored bytes
    std::string reason;  // Failed: why, as the system words it ("Is a
                         // directory", "Too many open files", ...), "not a
                         // regular file", kNotTheKeysRecord or kNotTheValue
    bool found() const { return outcome == Outcome::Found; }
    bool failed() const { return outcome == Outcome::Failed; }
  };

  // Reads the key's latest value from its shard file, which must be a
  // regular file (a symbolic link to one is followed); it is opened without
  // blocking, so a FIFO in its place cannot hang the caller.
  ValueRead readValue(const std::string& key);

  // The same read for a copy of the key's record taken earlier from an
  // instance's index (a deleted record reads as Deleted). Uses no instance,
  // so it may run without the owner's lock: a record's bytes never change
  // once written, as shard files only grow while the store runs.
  static ValueRead readRecord(const std::string& key, const FileMetaData& record);

  // Why a read failed when the bytes in front of the value are not the key:
  // its shard was replaced or cut short and written again.
  static constexpr const char* kNotTheKeysRecord = "the bytes in front of the value are not the key";
  static constexpr const char* kNotTheValue = "the value holds a zero byte, which no stored value does";

  // The key's latest value when readValue found one; the empty string for
  // every other outcome, failures included.
  std::string getValue(const std::string& key);

  // Stores the value under the key. 1 when stored; 0 when refused (see
  // refusal) or when any write fails, with the index and the files unchanged
  // (the shard is cut back: sound only while no other thread appends to it).
  int pushKeyFile(const std::string& key, const std::string& value);

  // Appends the pair's record (the key's bytes, then the value's) to the
  // key's shard file, a regular file, and closes it; the position of the
  // value's first byte when the whole record was written. Uses no instance
  // and writes nothing but the shard file, so several threads may call it at
  // once, also beside another thread's use of an instance: each append goes
  // whole to the file's end (O_APPEND) and learns its own place from its own
  // descriptor. The record goes in one write; a write that takes only part
  // of it is a failure, not continued, as the rest could land behind another
  // thread's record. On failure what was written stays in the file, named by
  // no metadata line: with other appends behind it, cutting it off could cut
  // theirs. The pair must pass refusal().
  static std::optional<uint64_t> appendRecord(const std::string& key, const std::string& value);

  // Makes a record that appendRecord wrote the key's current one: its
  // metadata line, then its record in the index. 1 when both are done; 0
  // when the line could not be written or the key or `valueSize` is above
  // its limit, with the index as before and the record's bytes left
  // unreferenced.
  int commitRecord(const std::string& key, uint64_t valueOffset, size_t valueSize);

  // True when the index holds a record of the key that is not deleted.
  bool isLive(const std::string& key) const;

  // A record that appendRecord wrote, to be made its key's current one.
  struct RecordToCommit {
    const std::string* key;
    uint64_t valueOffset;
    size_t valueSize;
  };
  // commitRecord for several records at once (a group of puts, PutGroup),
  // in their order: all their metadata lines in one write, then their
  // records in the index, a later one of a key standing over an earlier.
  // 1 when both are done; 0 when the lines could not be written, with the
  // index and metadata.txt as before and the records' bytes unreferenced.
  int commitRecords(const std::vector<RecordToCommit>& records);

  // Marks the key deleted. 1 when it was live and is now deleted; 0 when it
  // has no record or is already deleted; -1 when its metadata line could not
  // be written, the key staying live.
  int popKeyFile(const std::string& key);

  // The server configuration "../../Tavrin.conf" as key -> integer (SYNC as
  // syncModeCode of its word, CACHE_REPLACEMENT_TYPE as 1 for LRU); empty when
  // the file cannot be read.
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

  // Loads metadata.txt into the index, the last line of each key winning,
  // reading it in blocks (MetadataReader). Malformed lines and a torn last
  // line (no line feed) are skipped. True when loaded or when the file does
  // not exist (a new store). False when it exists but cannot be read (not a
  // regular file, no permission, an I/O error): `error`, when given, then
  // says why, and the index is empty, so an owner must not serve from it.
  // With `checkShards` (the server's start), a live line whose record is
  // not in its shard (past the shard's end, or other bytes than the key's
  // in front of the value: a shard cut short by a power loss or changed
  // from outside) is passed over, the key's earlier line standing;
  // fileMetaDataMap.unheldLines() counts them.
  bool getMetaData(std::string* error = nullptr, bool checkShards = false);

  // The store's totals, kept by the index as it loads and as each change is
  // committed. The caller holds this instance's owner's lock (a cache's
  // mutex, see Cache::storeStats) or is its only user.
  const StoreStats& stats() const { return fileMetaDataMap.stats(); }

  // Why the pair cannot be stored: "key too long", "invalid key",
  // "value too long" or "invalid value" (key checked first); empty when it can.
  static std::string refusal(const std::string& key, const std::string& value);

 private:
  // The file this instance last appended a line to and its length right
  // after: while the file still has that length it ends in that whole line,
  // and the next append need not look at its last byte for a torn one.
  std::string lineFilePath_;
  off_t lineFileEnd_ = -1;

  // Writes a commit's lines to metadata.txt as the sync mode asks
  // (StoreSync): refused while latched, the shards the lines point into
  // synced before them and the file after them when the mode says so. True
  // when the commit stands; false with no part of the lines left in the
  // file, the index for the caller to leave untouched.
  bool writeCommitLines(const std::string& lines, const std::vector<std::string>& shards, uint64_t changes);
};

// Paths that the programs read, relative to their working directory.
inline constexpr const char* kServerConfigPath = "../../Tavrin.conf";
inline constexpr const char* kClientConfigPath = "../Mobrel.conf";
inline constexpr const char* kMetadataPath = "metadata.txt";
