// What a data directory holds and what of it cannot be served: the report of
// `tavrin-store check`, and the list that compaction refuses on or drops.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "StoreIndex.h"
#include "StoreSnapshot.h"

namespace storetool {

struct MalformedLine {
  uint64_t number;  // from 1
  std::string why;
};

// A live line whose record is not in its shard (RecordCheck::holds): a
// server's start passes over it, the key's earlier line standing (see
// EarlierRecord), or none (see DamagedRecord).
struct UnsoundLine {
  uint64_t number;  // from 1
  std::string key;
  std::string why;
};

// A file named like a shard.
struct ShardFile {
  std::string name;
  bool regular = false;  // a regular file, reached through links or not
  std::string kind;      // "regular file", "FIFO", "directory", ... or why it cannot be opened
  uint64_t bytes = 0;    // its length; 0 unless regular
};

// A live key whose latest record cannot be served as it was stored.
struct DamagedRecord {
  std::string key;
  std::string shard;  // the key's shard file
  uint64_t offset = 0;
  int32_t size = 0;
  std::string why;
};

// A key whose latest live line's record is not whole (an UnsoundLine) while
// an earlier line of it counts: a server serves that line, and so dump and
// compaction take it.
struct EarlierRecord {
  std::string key;
  std::string shard;     // the key's shard file
  bool deleted = false;  // the earlier line deletes the key: it answers "key not found"
  uint64_t offset = 0;   // of the earlier record's value, unless deleted
  int32_t size = 0;
};

struct CheckReport {
  // metadata.txt
  bool metadataPresent = false;
  std::string metadataError;  // why it cannot be read; empty when it can
  uint64_t metadataBytes = 0;
  uint64_t wholeLines = 0;
  uint64_t tornBytes = 0;  // bytes after the last line feed: a torn last line
  std::vector<MalformedLine> malformed;
  // Named for the operator: a server's start passes over them and restates
  // their keys. Where such a line is still its key's latest, the key is in
  // `servedEarlier` (an earlier line counts) or in `damaged` (none does),
  // which is damage; one that a later line of its key overtook is not. A
  // compaction drops them.
  std::vector<UnsoundLine> unsound;

  uint64_t liveKeys = 0;
  uint64_t deletedKeys = 0;

  // The records' checksums file: whether there is one, why it stops pairing
  // with metadata.txt where it does (records from there on unchecked: no
  // damage by itself, a compaction writes it anew), and the live records
  // it gives no checksum.
  bool checksumsPresent = false;
  std::string checksumsProblem;
  uint64_t uncheckedKeys = 0;

  std::vector<ShardFile> shards;  // by name
  uint64_t shardBytes = 0;        // of the regular ones

  // Sizes after a compaction that keeps every servable live record.
  uint64_t compactedShardBytes = 0;
  uint64_t compactedMetadataBytes = 0;

  std::vector<DamagedRecord> damaged;  // in key order
  std::vector<EarlierRecord> servedEarlier;  // in key order
  // Why a shard could not be read ("7.txt cannot be read: ..."): a server
  // does not start on the store. Every key whose latest line's record could
  // not be judged is then in `damaged`, none in `servedEarlier`.
  std::string unreadableShard;
  std::vector<std::string> unexpected;  // entries that are not the store's files
  bool stagingMark = false;  // the tool's mark, left by a compact or load killed during its swap

  // A store's directory holds metadata.txt or a shard file, or nothing at
  // all: a server makes no file before its first put, so the directory of
  // an empty store it made is empty. One that holds only other files (the
  // directory above the data, say) is not a store.
  bool isStore() const { return metadataPresent || !shards.empty() || unexpected.empty(); }
  uint64_t totalLines() const { return wholeLines + (tornBytes > 0 ? 1 : 0); }
  uint64_t reclaimableShardBytes() const { return shardBytes - compactedShardBytes; }
  // Compacted offsets may take more digits than the old ones; never below 0.
  uint64_t reclaimableMetadataBytes() const {
    return metadataBytes > compactedMetadataBytes ? metadataBytes - compactedMetadataBytes : 0;
  }
  // Anything that a server would not serve as stored, or that its loader skips.
  bool damage() const {
    return !metadataError.empty() || tornBytes > 0 || !malformed.empty() || !damaged.empty() ||
           !servedEarlier.empty() || !unreadableShard.empty();
  }
  std::unordered_set<std::string> damagedKeys() const;
};

// The live records that can be served, with their values, in key order:
// what compaction writes and dump writes out, exactly what a server serves
// (a key whose latest line's record is not whole by its earlier record).
struct ServableRecords {
  struct Record {
    std::string_view key;  // into the index
    uint64_t valueAt;        // where the value starts in `values`
    uint32_t valueSize;
  };
  std::vector<Record> records;
  std::string values;  // every value, back to back, in the order they were read
  std::string_view value(const Record& record) const { return {values.data() + record.valueAt, record.valueSize}; }
};

// Loads the index of the data directory that is the working directory into
// `index`, a new one, and inspects the directory. Reads only; opens nothing
// that could block (a FIFO named like a shard is reported, not read). When
// `servable` is given, it receives every record that is not damaged, with
// its value; it points into `index`. With `snapshot`, the store is read
// from the files it opened (StoreSnapshot.h) instead of by name from the
// working directory: one version of it, while a server serves and compacts.
CheckReport checkStore(StoreIndex& index, ServableRecords* servable = nullptr,
                       const StoreSnapshot* snapshot = nullptr);

// What a server serves of a key served from an earlier line, for a report:
// `key "a" from 7.txt at 1, 5 bytes`, or `key "a": deleted by an earlier line`.
std::string describeEarlier(const EarlierRecord& record);
// What `tool` (dump, compact) does with it, in a line for standard error:
// `<tool>: key "a": its latest line's record is not whole; <taken> its
// earlier record (7.txt at 1, 5 bytes)`, or `...is not whole, and an
// earlier line deletes it; <left>`.
std::string takingEarlier(const char* tool, const EarlierRecord& record, const char* taken, const char* left);

// Why the directory `path` of `report` is not a store; empty when it is one.
std::string notAStore(const CheckReport& report, const std::string& path);

void printReport(const CheckReport& report, std::ostream& out);
nlohmann::json reportToJson(const CheckReport& report);

}  // namespace storetool
