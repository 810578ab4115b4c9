// The store tool's index of a data directory: for every key, the record a
// server started there serves, by the start's own rule (forEachWellFormedLine
// over metadata.txt, each live line counting only where RecordCheck finds its
// record whole, the key's earlier line standing where it does not), kept in
// KeyTables (LastLineIndex) rather than the server's map of records that
// each carry a copy of the key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/index/LastLineIndex.h"

namespace storetool {

// Owns its records; filled once by load(), then only read.
class StoreIndex {
 public:
  // Loads `path` (a new, empty store when missing), judging every live line
  // by `shards` as a server's start does (without them every well-formed
  // line counts). False when it exists but cannot be read, with `error` set;
  // the index then must not be used. With `length`, only its first bytes (a
  // file still being appended to). A shard that cannot be read is no failure
  // here: unreadableShards() says so, and every key whose latest line was
  // passed over is then taken by that line (which record a server would
  // serve is not known: it does not start).
  // Each record keeps what `checksums` (the checksums file's name; nullptr:
  // none) says of its checksum.
  bool load(const char* path, std::string* error, uint64_t length = MetadataReader::kToEnd,
            const RecordCheck* shards = nullptr, const char* checksums = kChecksumsFileName);
  // Live keys whose record has no checksum, and what the load found of the
  // checksums file.
  uint64_t uncheckedKeys() const { return records_.uncheckedKeys(); }
  const ChecksumsSummary& checksums() const { return records_.checksums(); }

  // A key and its record.
  struct Entry {
    // The key's first 16 bytes as two big-endian numbers, zero-padded, so
    // that most comparisons of a sort touch only the entries themselves.
    uint64_t head[2];
    std::string_view key;  // valid while the index lives
    IndexRecord record;    // a copy: the walks that follow stay in the entries
    // The record is its key's latest line's, which the rule passed over:
    // the key has no line that counts (or unreadableShards()). Such a record
    // cannot be served.
    bool passedOver = false;
  };
  // Every live key, sorted by its bytes (the order the tool writes in): the
  // record a server serves, or, for a key none of whose lines counts, its
  // latest line's (passedOver).
  std::vector<Entry> liveInOrder() const;
  // Every key served from an earlier line because its latest live line was
  // passed over, sorted by its bytes; the record is the earlier line's (a
  // deletion, perhaps). Empty while unreadableShards().
  std::vector<Entry> servedEarlierInOrder() const;

  // Keys as liveInOrder() and a server count them.
  uint64_t liveKeys() const { return liveKeys_; }
  uint64_t deletedKeys() const { return deletedKeys_; }
  // Why a shard could not be read ("7.txt cannot be read: ..."); empty
  // when every read went through.
  const std::string& unreadableShards() const { return unreadable_; }

 private:
  LastLineIndex records_;
  uint64_t liveKeys_ = 0;
  uint64_t deletedKeys_ = 0;
  std::string unreadable_;
};

}  // namespace storetool
