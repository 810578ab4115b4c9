// The store tool's index of a data directory: for every key, what the last
// well-formed line of metadata.txt says, exactly as FileService::getMetaData
// loads it (the same reader and the same line rule, forEachWellFormedLine),
// kept in KeyTables (LatestRecords) rather than the server's map of records
// that each carry a copy of the key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/LatestRecords.h"

namespace storetool {

// Owns its records; filled once by load(), then only read.
class StoreIndex {
 public:
  // Loads `path` (a new, empty store when missing). False when it exists but
  // cannot be read, with `error` set; the index then must not be used.
  // With `length`, only its first bytes (a file still being appended to);
  // with `shards`, a live line whose record they do not hold is passed
  // over, the key's earlier line standing, as a server's start does. Each
  // record keeps what `checksums` (the checksums file's name; nullptr: none)
  // says of its checksum.
  bool load(const char* path, std::string* error, uint64_t length = MetadataReader::kToEnd,
            const ShardBytes* shards = nullptr, const char* checksums = kChecksumsFileName);
  // Live keys whose record has no checksum, and what the load found of the
  // checksums file.
  uint64_t uncheckedKeys() const { return records_.uncheckedKeys(); }
  const ChecksumsSummary& checksums() const { return records_.checksums(); }

  // A live key and its record.
  struct Entry {
    // The key's first 16 bytes as two big-endian numbers, zero-padded, so
    // that most comparisons of a sort touch only the entries themselves.
    uint64_t head[2];
    std::string_view key;  // valid while the index lives
    IndexRecord record;    // a copy: the walks that follow stay in the entries
  };
  // Every live key, sorted by its bytes (the order the tool writes in).
  std::vector<Entry> liveInOrder() const;

  uint64_t liveKeys() const { return records_.liveKeys(); }
  uint64_t deletedKeys() const { return records_.keys() - records_.liveKeys(); }

 private:
  LatestRecords records_;
};

}  // namespace storetool
