/*
 * Builds the per-key result of a metadata file with one thread per part, each reading all lines
 * and storing only keys whose hash falls in its part. For each such line, `wanted` hashes the key
 * and `keep` then files the record in parts_ or, when the shards do not hold it, in passed_.
 * Threads write only to their own part's tables and counters, so they need no lock here; the
 * totals are added up after they have run.
 */
#include "store/index/LastLineIndex.h"

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "store/format/MetadataReader.h"
#include "store/format/RecordCheck.h"
#include "store/index/KeyHash.h"
#include "store/index/LoadThreads.h"

size_t LastLineIndex::partOf(uint64_t hash) const { return partOfHash(hash, parts_.size()); }

bool LastLineIndex::load(const char* path, std::string* error, uint64_t length, const RecordCheck* shards,
                         const char* checksums) {
  return load(AT_FDCWD, path, error, length, shards, checksums);
}

bool LastLineIndex::load(int dirFd, const char* path, std::string* error, uint64_t length, const RecordCheck* shards,
                         const char* checksums) {
  // The part count must be set before the threads start, since partOf() depends on it; fresh
  // tables also drop an earlier load's records.
  parts_.assign(loadThreads(dirFd, path), LastLineTable());
  passed_.assign(parts_.size(), LastLineTable());
  failedOnlyOnShards_ = false;
  std::vector<std::string> errors(parts_.size());
  // char rather than bool, because vector<bool> packs its elements into shared words that threads
  // could not write separately.
  std::vector<char> failed(parts_.size(), 0);
  std::vector<uint64_t> live(parts_.size(), 0);
  std::vector<uint64_t> unsound(parts_.size(), 0);
  std::vector<uint64_t> unchecked(parts_.size(), 0);
  auto loadPart = [&](size_t part) {
    MetadataReader reader(dirFd, path, 0, length);
    // Every thread pairs every line with its checksum: the pairing goes by
    // the lines' order, not by their keys.
    std::unique_ptr<RecordChecksumReader> sums =
        checksums != nullptr ? std::make_unique<RecordChecksumReader>(dirFd, checksums)
                             : std::make_unique<RecordChecksumReader>();
    LastLineTable& records = parts_[part];
    LastLineTable& passed = passed_[part];
    // The hash of the line's key, taken by `wanted`, which is asked right
    // before `keep` about the same line.
    uint64_t hash = 0;
    auto wanted = [&](std::string_view key) {
      hash = keyHash(key);
      return partOf(hash) == part;
    };
    auto keep = [&](const MetadataLine& parsed, const ExpectedChecksum& sum) {
      // Deletions have no record to check and so always count. If a key's line at offset 100 is
      // held and its later one at 300 is not, parts_ keeps 100 and passed_ gets 300.
      if (shards != nullptr && !parsed.deleted && !shards->holds(parsed.key, parsed.offset, parsed.val_size, sum)) {
        ++unsound[part];
        passed.at(parsed.key, hash) = IndexRecord{parsed.offset, parsed.val_size, false, checkTagOf(sum.full)};
        return;
      }
      // A line that counts overtakes the key's passed-over one; should another be passed over
      // later, the assignment above clears the mark again.
      if (IndexRecord* overtaken = passed.find(parsed.key, hash)) overtaken->deleted = true;
      IndexRecord& record = records.at(parsed.key, hash);
      record.offset = parsed.offset;
      record.val_size = parsed.val_size;
      record.deleted = parsed.deleted;
      record.checkTag = checkTagOf(sum.full);
    };
    if (!forEachCheckedLine(reader, *sums, keep, wanted)) {
      failed[part] = 1;
      errors[part] = reader.error();
    }
    // Counted from the finished table, not per line, as a key may have many lines and only its
    // last state matters.
    records.forEach([&](std::string_view, const IndexRecord& record) {
      live[part] += record.deleted ? 0 : 1;
      unchecked[part] += !record.deleted && record.checkTag == kNoCheckTag ? 1 : 0;
    });
    if (part == 0) {  // every part reads every line
      tornBytes_ = reader.tornBytes();
      checksums_ = sums->summary();
    }
  };
  runLoadThreads(parts_.size(), loadPart);
  keys_ = live_ = unsound_ = unchecked_ = 0;
  for (size_t part = 0; part < parts_.size(); ++part) {
    keys_ += parts_[part].size();
    live_ += live[part];
    unsound_ += unsound[part];
    unchecked_ += unchecked[part];
  }
  // A shard failure is reported ahead of a metadata one, and the flag is set only when no part
  // failed to read its lines.
  if (shards != nullptr && !shards->failure().empty()) {
    if (error != nullptr) *error = shards->failure();
    failedOnlyOnShards_ = std::find(failed.begin(), failed.end(), 1) == failed.end();
    return false;
  }
  for (size_t part = 0; part < parts_.size(); ++part) {
    if (!failed[part]) continue;
    // With several failed parts, the error of the lowest-numbered one is returned.
    if (error != nullptr) *error = errors[part];
    return false;
  }
  return true;
}
