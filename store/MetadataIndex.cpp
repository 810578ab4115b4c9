/*
 * Keeps the latest state of each key, spread by hash over parts that pair a table of live keys
 * with a set of deleted keys' hashes. Single changes and the bulk load go through the same two
 * apply functions, so the running totals follow one set of rules. The parts are made at the first
 * change or load; until then lookups find nothing. Nothing here takes a lock: load's threads work
 * on separate parts and totals, and other callers must keep changes apart from reads themselves.
 */
#include "store/MetadataIndex.h"

#include <utility>

#include "store/MetadataReader.h"
#include "store/PartedLoad.h"

MetadataIndex::MetadataIndex(MetadataIndex&& other) noexcept
    : parts_(std::move(other.parts_)), stats_(std::exchange(other.stats_, StoreStats())) {
  // The source is left an empty index that can be used again: no parts and zero totals, which must
  // agree.
  other.parts_.clear();
}

MetadataIndex& MetadataIndex::operator=(MetadataIndex&& other) noexcept {
  // Without this test, a self-move would clear the index.
  if (this != &other) {
    parts_ = std::move(other.parts_);
    stats_ = std::exchange(other.stats_, StoreStats());
    other.parts_.clear();
  }
  return *this;
}

void MetadataIndex::clear() {
  parts_.clear();
  stats_ = StoreStats();
}

size_t MetadataIndex::slotBytes() const {
  size_t bytes = 0;
  for (const Part& part : parts_) bytes += part.live.slotBytes() + part.deleted.slotBytes();
  return bytes;
}

const MetadataIndex::Part* MetadataIndex::partOf(uint64_t hash) const {
  return parts_.empty() ? nullptr : &parts_[partOfHash(hash, kParts)];
}

MetadataIndex::Part& MetadataIndex::partFor(uint64_t hash) {
  // parts_ holds either nothing or exactly kParts parts, the count the hash is divided by here and
  // in partOf.
  if (parts_.empty()) parts_.resize(kParts);
  return parts_[partOfHash(hash, kParts)];
}

std::optional<IndexRecord> MetadataIndex::find(std::string_view key) const {
  const uint64_t hash = keyHash(key);
  const Part* part = partOf(hash);
  return part == nullptr ? std::nullopt : part->live.find(key, hash);
}

bool MetadataIndex::isDeleted(std::string_view key) const {
  const uint64_t hash = keyHash(key);
  const Part* part = partOf(hash);
  return part != nullptr && part->deleted.contains(hash);
}

void MetadataIndex::applyLive(Part& part, StoreStats& stats, std::string_view key, uint64_t hash, uint64_t offset,
                              int32_t valSize) {
  // Goes first, so that the totals have not moved should it throw.
  const LiveKeyTable::Replaced replaced = part.live.set(key, hash, offset, valSize);
  if (!replaced.inserted) {
    // The key's bytes are counted already, so only the value's size changes. A 2-byte key with a
    // 10-byte value counts 12; a new 4-byte value makes it 12 - 10 + 4 = 6.
    stats.liveRecordBytes = stats.liveRecordBytes - static_cast<uint64_t>(replaced.previousValSize) +
                            static_cast<uint64_t>(valSize);
    return;
  }
  ++stats.liveKeys;
  stats.liveRecordBytes += key.size() + static_cast<uint64_t>(valSize);
  // Only a newly live key can have a deletion to withdraw; one that was live already lost its mark
  // when it was inserted.
  if (part.deleted.erase(hash)) --stats.deletedKeys;
}

void MetadataIndex::applyDeleted(Part& part, StoreStats& stats, std::string_view key, uint64_t hash) {
  // The hash goes in first: should that throw, the key is still live.
  const bool newlyDeleted = part.deleted.insert(hash);
  // Deleting a key again counts once, while a key that was never live still counts as deleted.
  if (newlyDeleted) ++stats.deletedKeys;
  if (const auto valSize = part.live.erase(key, hash)) {
    --stats.liveKeys;
    stats.liveRecordBytes -= key.size() + static_cast<uint64_t>(*valSize);
  }
}

void MetadataIndex::setLive(std::string_view key, uint64_t offset, int32_t valSize) {
  const uint64_t hash = keyHash(key);
  applyLive(partFor(hash), stats_, key, hash, offset, valSize);
}

void MetadataIndex::setDeleted(std::string_view key) {
  const uint64_t hash = keyHash(key);
  applyDeleted(partFor(hash), stats_, key, hash);
}

// Unlike setDeleted, leaves no mark: the key is afterwards neither live nor deleted.
void MetadataIndex::forget(std::string_view key) {
  const uint64_t hash = keyHash(key);
  // Returns before partFor, which would create every part just to find nothing.
  if (parts_.empty()) return;
  Part& part = partFor(hash);
  if (part.deleted.erase(hash)) --stats_.deletedKeys;
  if (const auto valSize = part.live.erase(key, hash)) {
    --stats_.liveKeys;
    stats_.liveRecordBytes -= key.size() + static_cast<uint64_t>(*valSize);
  }
}

bool MetadataIndex::load(const char* path, std::string* error) {
  // The old contents go before the file is read, so a failed load leaves the index empty, not as
  // it was.
  clear();
  std::vector<Part> parts(kParts);
  // Thread t loads the parts p with p % threads == t, so each key's lines
  // are all seen, in order, by the one thread that owns its part.
  const size_t threads = loadThreads(path);
  std::vector<StoreStats> totals(threads);
  std::vector<std::string> errors(threads);
  // Not vector<bool>, whose packed bits the threads could not set independently.
  std::vector<char> failed(threads, 0);
  auto loadShare = [&](size_t share) {
    MetadataReader reader(path);
    // The part of the line's key, found by `wanted`, which is asked right
    // before `keep` about the same line.
    uint64_t hash = 0;
    size_t part = 0;
    auto wanted = [&](std::string_view key) {
      hash = keyHash(key);
      part = partOfHash(hash, kParts);
      // With 3 threads, part 7 belongs to share 1, as 7 % 3 is 1; the other shares skip its lines.
      return part % threads == share;
    };
    auto keep = [&](const MetadataLine& line) {
      if (line.deleted) {
        applyDeleted(parts[part], totals[share], line.key, hash);
      } else {
        applyLive(parts[part], totals[share], line.key, hash, line.offset, line.val_size);
      }
    };
    if (!forEachWellFormedLine(reader, keep, wanted)) {
      failed[share] = 1;
      errors[share] = reader.error();
    }
    totals[share].metadataLines = reader.lines();
  };
  // What follows reads the shares' results without a lock, so every share must have finished when
  // this returns.
  runLoadThreads(threads, loadShare);
  for (size_t share = 0; share < threads; ++share) {
    if (!failed[share]) continue;
    if (error != nullptr) *error = errors[share];
    return false;
  }
  StoreStats sum;
  // No key is in two shares, so these add up: live keys of 4, 5 and 3 make 12. The line count is
  // not summed, as 20 lines would become 60.
  for (const StoreStats& share : totals) {
    sum.liveKeys += share.liveKeys;
    sum.deletedKeys += share.deletedKeys;
    sum.liveRecordBytes += share.liveRecordBytes;
  }
  // Every thread's reader counted every whole line of the file.
  sum.metadataLines = totals[0].metadataLines;
  // Reached only when every share succeeded, so a partly loaded index is never put in place.
  parts_ = std::move(parts);
  stats_ = sum;
  return true;
}
