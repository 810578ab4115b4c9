#include "store/index/LiveIndex.h"

#include <fcntl.h>

#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "store/format/MetadataLine.h"
#include "store/format/MetadataReader.h"
#include "store/format/RecordCheck.h"
#include "store/format/RecordChecksums.h"
#include "store/index/LineBatchQueue.h"
#include "store/index/LoadThreads.h"

LiveIndex::LiveIndex(LiveIndex&& other) noexcept
    : parts_(std::move(other.parts_)),
      stats_(std::exchange(other.stats_, StoreStats())),
      unsoundLines_(std::exchange(other.unsoundLines_, 0)),
      uncheckedLines_(std::exchange(other.uncheckedLines_, 0)),
      checksums_(std::move(other.checksums_)),
      unsoundKeys_(std::move(other.unsoundKeys_)) {
  other.parts_.clear();
}

LiveIndex& LiveIndex::operator=(LiveIndex&& other) noexcept {
  if (this != &other) {
    parts_ = std::move(other.parts_);
    stats_ = std::exchange(other.stats_, StoreStats());
    unsoundLines_ = std::exchange(other.unsoundLines_, 0);
    uncheckedLines_ = std::exchange(other.uncheckedLines_, 0);
    checksums_ = std::move(other.checksums_);
    unsoundKeys_ = std::move(other.unsoundKeys_);
    other.parts_.clear();
  }
  return *this;
}

void LiveIndex::clear() {
  parts_.clear();
  stats_ = StoreStats();
}

size_t LiveIndex::slotBytes() const {
  size_t bytes = 0;
  for (const Part& part : parts_) bytes += part.live.slotBytes() + part.deleted.slotBytes();
  return bytes;
}

const LiveIndex::Part* LiveIndex::partOf(uint64_t hash) const {
  return parts_.empty() ? nullptr : &parts_[partOfHash(hash, kParts)];
}

LiveIndex::Part& LiveIndex::partFor(uint64_t hash) {
  if (parts_.empty()) parts_.resize(kParts);
  return parts_[partOfHash(hash, kParts)];
}

std::optional<IndexRecord> LiveIndex::find(std::string_view key) const {
  const uint64_t hash = keyHash(key);
  const Part* part = partOf(hash);
  return part == nullptr ? std::nullopt : part->live.find(key, hash);
}

bool LiveIndex::isDeleted(std::string_view key) const {
  const uint64_t hash = keyHash(key);
  const Part* part = partOf(hash);
  return part != nullptr && part->deleted.contains(hash);
}

void LiveIndex::applyLive(Part& part, StoreStats& stats, std::string_view key, uint64_t hash, uint64_t offset,
                              int32_t valSize, uint32_t checkTag) {
  const LiveKeyTable::Replaced replaced = part.live.set(key, hash, offset, valSize, checkTag);
  if (!replaced.inserted) {
    stats.liveRecordBytes = stats.liveRecordBytes - static_cast<uint64_t>(replaced.previousValSize) +
                            static_cast<uint64_t>(valSize);
    return;
  }
  ++stats.liveKeys;
  stats.liveRecordBytes += key.size() + static_cast<uint64_t>(valSize);
  if (part.deleted.erase(hash)) --stats.deletedKeys;
}

void LiveIndex::applyDeleted(Part& part, StoreStats& stats, std::string_view key, uint64_t hash) {
  // The hash goes in first: should that throw, the key is still live.
  const bool newlyDeleted = part.deleted.insert(hash);
  if (newlyDeleted) ++stats.deletedKeys;
  if (const auto valSize = part.live.erase(key, hash)) {
    --stats.liveKeys;
    stats.liveRecordBytes -= key.size() + static_cast<uint64_t>(*valSize);
  }
}

void LiveIndex::setLive(std::string_view key, uint64_t offset, int32_t valSize, uint32_t checkTag) {
  const uint64_t hash = keyHash(key);
  applyLive(partFor(hash), stats_, key, hash, offset, valSize, checkTag);
}

void LiveIndex::setDeleted(std::string_view key) {
  const uint64_t hash = keyHash(key);
  applyDeleted(partFor(hash), stats_, key, hash);
}

LiveIndex::Prior LiveIndex::prior(std::string_view key) const {
  Prior prior;
  prior.live = find(key);
  prior.deleted = !prior.live && isDeleted(key);
  return prior;
}

void LiveIndex::restore(std::string_view key, const Prior& prior) noexcept {
  if (prior.live) {
    // The key is live since the setLive taken back: its block is set in place.
    setLive(key, prior.live->offset, prior.live->val_size, prior.live->checkTag);
    return;
  }
  forget(key);
  if (!prior.deleted) return;
  const uint64_t hash = keyHash(key);
  try {
    if (partFor(hash).deleted.insert(hash)) ++stats_.deletedKeys;
  } catch (...) {
    // Not remembered as deleted: it answers as never stored, which is how a
    // deleted key answers too.
  }
}

void LiveIndex::forget(std::string_view key) {
  const uint64_t hash = keyHash(key);
  if (parts_.empty()) return;
  Part& part = partFor(hash);
  if (part.deleted.erase(hash)) --stats_.deletedKeys;
  if (const auto valSize = part.live.erase(key, hash)) {
    --stats_.liveKeys;
    stats_.liveRecordBytes -= key.size() + static_cast<uint64_t>(*valSize);
  }
}

void LiveIndex::applyLine(LoadTarget& target, std::string_view text, uint64_t hash, std::optional<uint64_t> sum) {
  MetadataLine line;
  if (parseMetadataLine(text, line) == MetadataLineFault::None) applyParsed(target, line, hash, sum);
}

void LiveIndex::applyParsed(LoadTarget& target, const MetadataLine& line, uint64_t hash,
                                std::optional<uint64_t> sum) {
  Part& part = target.parts[partOfHash(hash, kParts)];
  if (line.deleted) {
    applyDeleted(part, target.stats, line.key, hash);
  } else if (target.shards != nullptr &&
             !target.shards->holds(line.key, line.offset, line.val_size, ExpectedChecksum::whole(sum))) {
    ++target.unsound;
    target.unsoundKeys.emplace_back(line.key);
  } else {
    if (!sum) ++target.unchecked;
    applyLive(part, target.stats, line.key, hash, line.offset, line.val_size, checkTagOf(sum));
  }
}

namespace {

// The loader threads of a load: started, then ended and joined on every way
// out, so that no thread outlives the parts it fills.
class LoaderThreads {
 public:
  explicit LoaderThreads(std::vector<LineBatchQueue>& queues) : queues_(queues) {}
  ~LoaderThreads() { finish(); }
  LoaderThreads(const LoaderThreads&) = delete;
  LoaderThreads& operator=(const LoaderThreads&) = delete;

  // Starts load(share) on a thread of its own for every queue; false when
  // a thread cannot be had (the ones started are ended again).
  bool start(const std::function<void(size_t)>& load) {
    try {
      for (size_t share = 0; share < queues_.size(); ++share) threads_.emplace_back(load, share);
    } catch (const std::system_error&) {
      finish();
      return false;
    }
    return true;
  }

  // Tells every loader that no more batches come, and waits for them.
  void finish() {
    for (LineBatchQueue& queue : queues_) queue.end();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  std::vector<LineBatchQueue>& queues_;
  std::vector<std::thread> threads_;
};

}  // namespace

bool LiveIndex::loadInOneThread(int dirFd, const char* path, LoadTarget& target, std::string* error) {
  MetadataReader reader(dirFd, path);
  const std::unique_ptr<RecordChecksumReader> sums = target.checksums();
  // The hash of the line's key, taken by `wanted`, which is asked right
  // before `keep` about the same line.
  uint64_t hash = 0;
  auto wanted = [&](std::string_view key) {
    hash = keyHash(key);
    return true;
  };
  auto keep = [&](const MetadataLine& line, const ExpectedChecksum& sum) { applyParsed(target, line, hash, sum.full); };
  const bool read = forEachCheckedLine(reader, *sums, keep, wanted);
  target.stats.metadataLines = reader.lines();
  target.sums = sums->summary();
  if (!read && error != nullptr) *error = reader.error();
  return read;
}

bool LiveIndex::loadInThreads(int dirFd, const char* path, size_t loaders, LoadTarget& target,
                                  std::string* error, bool& noThreads) {
  // Loader s loads the parts p with p % loaders == s, and gets their lines
  // from this thread, which reads the file once, in order: each key's lines
  // are all seen, in file order, by the one loader that owns its part.
  std::vector<LineBatchQueue> queues(loaders);
  std::vector<StoreStats> totals(loaders);
  std::vector<LoadTarget> targets;
  targets.reserve(loaders);
  for (size_t share = 0; share < loaders; ++share) targets.push_back({target.parts, totals[share], target.shards, 0, {}, 0, target.dirFd, {}});
  auto load = [&](size_t share) {
    while (std::unique_ptr<LineBatch> batch = queues[share].popFull()) {
      batch->forEach([&](std::string_view text, uint64_t hash, std::string_view sum) {
        applyLine(targets[share], text, hash, parseRecordSum(sum));
      });
      queues[share].giveBack(std::move(batch));
    }
  };
  LoaderThreads threads(queues);
  if (!threads.start(load)) {
    noThreads = true;
    return false;
  }
  MetadataReader reader(dirFd, path);
  const std::unique_ptr<RecordChecksumReader> sums = target.checksums();
  std::vector<std::unique_ptr<LineBatch>> filling(loaders);
  MetadataReader::Line line;
  while (reader.next(line)) {
    // The loader's rule (forEachCheckedLine): every line paired with its
    // checksum, overlong lines then passed over here, malformed ones by
    // applyLine.
    const std::string_view sum = sums->nextSumText(line);  // parsed by the loader
    if (line.overlong) continue;
    const uint64_t hash = keyHash(line.text.substr(0, line.text.find(':')));
    const size_t share = partOfHash(hash, kParts) % loaders;
    std::unique_ptr<LineBatch>& batch = filling[share];
    if (!batch) batch = queues[share].takeEmpty();
    batch->add(line.text, hash, sum);
    if (batch->text.size() >= LineBatchQueue::kBatchBytes) queues[share].pushFull(std::move(batch));
  }
  for (size_t share = 0; share < loaders; ++share) {
    if (filling[share]) queues[share].pushFull(std::move(filling[share]));
  }
  threads.finish();
  StoreStats& stats = target.stats;
  for (size_t share = 0; share < loaders; ++share) {
    stats.liveKeys += totals[share].liveKeys;
    stats.deletedKeys += totals[share].deletedKeys;
    stats.liveRecordBytes += totals[share].liveRecordBytes;
    target.unsound += targets[share].unsound;
    target.unchecked += targets[share].unchecked;
    for (std::string& key : targets[share].unsoundKeys) target.unsoundKeys.push_back(std::move(key));
  }
  stats.metadataLines = reader.lines();
  target.sums = sums->summary();
  if (reader.state() != MetadataReader::State::Failed) return true;
  if (error != nullptr) *error = reader.error();
  return false;
}

bool LiveIndex::load(const char* path, std::string* error, const RecordCheck* shards) {
  return load(AT_FDCWD, path, error, shards);
}

bool LiveIndex::load(int dirFd, const char* path, std::string* error, const RecordCheck* shards) {
  clear();
  unsoundLines_ = 0;
  uncheckedLines_ = 0;
  checksums_ = ChecksumsSummary();
  unsoundKeys_.clear();
  std::vector<Part> parts(kParts);
  StoreStats stats;
  LoadTarget target{parts, stats, shards, 0, {}, 0, dirFd, {}};
  const size_t loaders = loadThreads(dirFd, path);
  bool noThreads = false;
  bool loaded = loaders > 1 && loadInThreads(dirFd, path, loaders, target, error, noThreads);
  if (loaders == 1 || noThreads) {
    // A small file, or no thread to be had: this thread alone, from the top.
    parts = std::vector<Part>(kParts);
    stats = StoreStats();
    target.unsound = 0;
    target.unchecked = 0;
    target.unsoundKeys.clear();
    loaded = loadInOneThread(dirFd, path, target, error);
  }
  if (!loaded) return false;
  if (shards != nullptr && !shards->failure().empty()) {
    // A record that cannot be read is not known to be unsound: serving
    // without it could answer an older value, or none, for a stored key.
    if (error != nullptr) *error = shards->failure();
    return false;
  }
  parts_ = std::move(parts);
  stats_ = stats;
  unsoundLines_ = target.unsound;
  uncheckedLines_ = target.unchecked;
  checksums_ = std::move(target.sums);
  unsoundKeys_ = std::move(target.unsoundKeys);
  return true;
}
