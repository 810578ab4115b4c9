// A key's records in its shard file: appended whole, read back by the
// offset and size an index names. Shard files only grow while a store
// serves, so a record's bytes never change once written: both operations
// may run on any thread, without the store's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/format/IndexRecord.h"
#include "store/format/RecordChecksums.h"
#include "store/format/RegularFile.h"
#include "store/format/ShardLengths.h"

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
  bool mismatched = false;  // Failed: the bytes do not match the record's checksum
  bool found() const { return outcome == Outcome::Found; }
  bool failed() const { return outcome == Outcome::Failed; }
};

// Why a read failed when the bytes in front of the value are not the key
// (its shard was replaced, or cut short and written again), or when the
// value holds a zero byte, which no stored value does (a region that never
// took the value whole).
inline constexpr const char* kNotTheKeysRecord = "the bytes in front of the value are not the key";
inline constexpr const char* kNotTheValue = "the value holds a zero byte, which no stored value does";
// Why a read failed when the record's bytes do not hash to its checksum
// (bytes changed in place, another record's value of the same length).
inline constexpr const char* kChecksumMismatch = "the record does not match its checksum";

// What the bytes read for a record (the key's bytes, then `valueSize` bytes
// of value) are: the key's record, or not the key's (other bytes in front),
// or a value that holds a zero byte, which no stored value does, or bytes
// that do not match the record's checksum, where one is `expected`.
enum class RecordBytes { Whole, NotTheKey, ZeroInValue, ChecksumMismatch };
RecordBytes checkRecordBytes(const char* bytes, std::string_view key, size_t valueSize,
                             const ExpectedChecksum& expected = {});

// Reads the value `record` names from the key's shard file in the directory
// `dirFd`, which must be a regular file (a symbolic link to one is
// followed); it is opened without blocking, so a FIFO in its place cannot
// hang the caller. A deleted record reads as Deleted. A record whose bytes
// do not match the check tag the record carries fails (kChecksumMismatch),
// counted in checksumMismatches().
ValueRead readShardRecord(int dirFd, const std::string& key, const IndexRecord& record);

// Reads that found a record not matching its checksum, since the start.
uint64_t checksumMismatches();

// Writes the pair's record to the open shard in one write; the file's end
// right after it, where the record ends, or nullopt when it could not be
// written whole in that write. A write that takes only part of it is a
// failure, not continued, as the rest could land behind another thread's
// record. The pair must pass storeRefusal().
std::optional<off_t> writeShardRecord(const RegularFile& shard, const std::string& key, const std::string& value);

// Appends the pair's record to the key's shard file in the directory
// `dirFd` (created when missing) and closes it; the position of the value's
// first byte when the whole record was written. Each append goes whole to
// the file's end (O_APPEND) and learns its own place from its own
// descriptor, so several threads may append at once. On failure what was
// written stays in the file, named by no metadata line: with other appends
// behind it, cutting it off could cut theirs.
// `lengths`, when given, watches the write (ShardLengths::Append: the
// appends of one shard then take turns around their write), and
// `epoch`, when given, receives the cuts of the shard it had seen then.
std::optional<uint64_t> appendShardRecord(int dirFd, const std::string& key, const std::string& value,
                                          ShardLengths* lengths = nullptr, uint32_t* epoch = nullptr);
