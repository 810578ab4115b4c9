// For every key of a metadata file, what its last well-formed line says:
// the loader's rule (forEachWellFormedLine), applied by several threads at
// once. Each thread reads the whole file but keeps only the keys of its own
// part (by the key's hash), so the lookups, the cost of a load, are shared
// out while each key's lines are still seen in file order by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/format/MetadataReader.h"
#include "store/format/RecordChecksums.h"
#include "store/index/KeyHash.h"
#include "store/index/LastLineTable.h"

class RecordCheck;

// Owns its records; filled once by load(), then only read.
//
// Invariants: each key lives in exactly one part, the one its hash names,
// in parts_ and in passed_ alike. parts_ holds, for every key a line of
// which counts, what its last such line says. passed_ holds, for every key
// a live line of which was passed over, the last such line's record, its
// `deleted` set once a later line of the key counted (the passed-over line
// is then nobody's latest).
class LastLineIndex {
 public:
  // Loads `path` (nothing when it is missing: a new, empty store), its
  // first `length` bytes when given (MetadataReader's range). False when it
  // exists but cannot be read, with `error` (when given) set; the records
  // then must not be used.
  // With `shards`, a live line whose record they do not hold is passed over
  // (RecordCheck::holds), the key's earlier line standing, as the server's
  // start-up load does; unsoundLines() counts them. A shard that cannot be
  // read fails the load (RecordCheck::failure() in `error`). With `shards`
  // the records' checksums are read too (RecordChecksums): a record that
  // does not match its checksum is not held either.
  // Each line's checksum is read from `checksums` (relative to `dirFd`;
  // nullptr: none) and kept as the record's check tag.
  bool load(const char* path, std::string* error, uint64_t length = MetadataReader::kToEnd,
            const RecordCheck* shards = nullptr, const char* checksums = kChecksumsFileName);
  // The same for `path` relative to the directory `dirFd`.
  bool load(int dirFd, const char* path, std::string* error, uint64_t length = MetadataReader::kToEnd,
            const RecordCheck* shards = nullptr, const char* checksums = kChecksumsFileName);

  // Calls visit(key, record) for every key, in no particular order.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (const LastLineTable& part : parts_) part.forEach(visit);
  }

  // Calls visit(key, latest, standing) for every key whose latest live line
  // was passed over, no line of the key counting after it: `latest` is that
  // line's record, `standing` what stands instead (the key's earlier line
  // that counts: a record or a deletion), nullptr when none of its lines
  // counts. In no particular order.
  template <typename Visit>
  void forEachPassedOver(Visit&& visit) const {
    for (size_t part = 0; part < passed_.size(); ++part) {
      passed_[part].forEach([&](std::string_view key, const IndexRecord& latest) {
        if (!latest.deleted) visit(key, latest, parts_[part].find(key, keyHash(key)));
      });
    }
  }

  // The record of `key`'s latest live line when that line was passed over
  // and no line of the key counted after it (see forEachPassedOver), else
  // nullptr.
  const IndexRecord* passedOver(std::string_view key) const {
    const uint64_t hash = keyHash(key);
    const IndexRecord* latest = passed_.empty() ? nullptr : passed_[partOf(hash)].find(key, hash);
    return latest != nullptr && !latest->deleted ? latest : nullptr;
  }

  // Keys in all; of them live (not deleted).
  uint64_t keys() const { return keys_; }
  uint64_t liveKeys() const { return live_; }
  // Bytes after the last line feed read (MetadataReader::tornBytes).
  uint64_t tornBytes() const { return tornBytes_; }
  uint64_t unsoundLines() const { return unsound_; }
  // The live keys whose record has no checksum, and what was found of the
  // checksums file.
  uint64_t uncheckedKeys() const { return unchecked_; }
  const ChecksumsSummary& checksums() const { return checksums_; }
  // After a load that failed only because a shard could not be read: every
  // line was read, a line whose record could not be read passed over. The
  // records then tell a report what the rule made of the rest; nothing may
  // serve or write them (which record a key has is not known).
  bool failedOnlyOnShards() const { return failedOnlyOnShards_; }

 private:
  size_t partOf(uint64_t hash) const;

  std::vector<LastLineTable> parts_;
  std::vector<LastLineTable> passed_;
  uint64_t keys_ = 0;  // counted by load()
  uint64_t live_ = 0;
  uint64_t tornBytes_ = 0;
  uint64_t unsound_ = 0;
  uint64_t unchecked_ = 0;
  ChecksumsSummary checksums_;
  bool failedOnlyOnShards_ = false;
};
