#include "kvcache/Cache.h"

#include <atomic>
#include <cassert>
#include <optional>
#include <utility>

#include "base/MutexLock.h"
#include "base/TestHooks.h"
#include "logs/colorlog.h"
#include "store/durability/StoreSync.h"
#include "store/format/RecordChecksums.h"
#include "store/format/StoreFileNames.h"

namespace {

constexpr const char* kUpdatedReply = "update successfully!!:value";
constexpr const char* kAddedReply = "successfully added";
constexpr const char* kNotFound = "key not found";
constexpr const char* kWriteFailed = "write failed for key:";
constexpr const char* kReadFailed = "read failed for key:";

// Written by the operations of this thread as they go, under their lock;
// read by the same thread after they return.
thread_local CacheOutcome threadOutcome;

// Detached puts this thread queued for itself to lead (workerLeadsPuts()):
// a hint of when to lead, since another change may take them first.
thread_local size_t queuedHere = 0;

// Starts the outcome of an operation afresh.
CacheOutcome& freshOutcome() { return threadOutcome = CacheOutcome{}; }

std::shared_ptr<StoreVersion> workingDirectoryVersion() {
  auto version = std::make_shared<StoreVersion>();
  version->load();
  return version;
}

}  // namespace

Cache::Cache(int32_t capacity, const ReplacementPolicy& policy, std::shared_ptr<StoreVersion> version)
    : store(version ? std::move(version) : workingDirectoryVersion()),
      size(0),
      capacity(capacity),
      list(std::make_unique<List>()),
      policy_(policy),
      texts_(policy.texts()) {
  assert(capacity >= 1);
}

Cache::~Cache() = default;

const CacheOutcome& Cache::lastOutcome() { return threadOutcome; }

std::string Cache::get(const std::string& key) { return serveGet(key); }

std::string Cache::put(const std::string& key, const std::string& value) {
  try {
    return servePut(key, value);
  } catch (const std::bad_alloc&) {
    // Nothing of the put was committed (the store takes back a group that
    // fails): it is answered as a failed write, and the worker serves on.
    MutexLock lock(store.mutex, store.lockStats, LockedOp::Put);
    return writeFailed(key);
  }
}

std::optional<std::string> Cache::startPut(PendingPut& pending) {
  const std::string& key = pending.put_.key;
  const std::string& value = pending.put_.value;
  try {
    freshOutcome();
    std::string refusal = storeRefusal(key, value);
    if (!refusal.empty()) return refused(key, value, std::move(refusal));
    pending.cache_ = this;
    pending.put_.detached = &pending;
    // Once queued, the put is the committing thread's to answer.
    if (workerLeadsPuts()) {
      if (store.queue(pending.put_, *this)) {
        ++queuedHere;
        return std::nullopt;
      }
    } else if (store.submit(pending.put_, *this)) {
      return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    // Not queued: nothing of it was committed.
  }
  MutexLock lock(store.mutex, store.lockStats, LockedOp::Put);
  return writeFailed(key);
}

namespace {
std::atomic<bool> oneWorker{false};
}  // namespace

bool Cache::detachesPuts() {
  return StoreSync::process().mode() == SyncMode::Always || oneWorker.load(std::memory_order_relaxed);
}

void Cache::serveWithOneWorker(bool one) { oneWorker.store(one, std::memory_order_relaxed); }

bool Cache::workerLeadsPuts() {
  return oneWorker.load(std::memory_order_relaxed) && StoreSync::process().mode() != SyncMode::Always;
}

size_t Cache::queuedPuts() { return queuedHere; }

void Cache::commitQueuedPuts() {
  queuedHere = 0;
  store.commitQueued(*this);
}

void Cache::answerDetached(PendingPut& pending) noexcept {
  std::string reply;
  const CacheOutcome* outcome = &pending.put_.outcome;
  try {
    if (pending.put_.commitThrew) {
      MutexLock lock(store.mutex, store.lockStats, LockedOp::Put);
      reply = writeFailed(pending.put_.key);
      outcome = &threadOutcome;
    } else {
      reply = std::move(pending.put_.reply);
    }
  } catch (...) {
    // No room for the reply's text: answered with what there is.
  }
  try {
    pending.answer_(pending.context_, std::move(reply), *outcome);
  } catch (...) {
    // The answer is the caller's own; it is not given again.
  }
}

PendingPut::PendingPut(const std::string& key, const std::string& value, Answer answer, void* context)
    : logPrefix_(colorlog::threadPrefix()), put_(key, value, 0, logPrefix_), answer_(answer), context_(context) {}

void PendingPut::done(PutGroup::Put&) noexcept { cache_->answerDetached(*this); }

std::string Cache::del(const std::string& key) { return serveDel(key); }

std::string Cache::notFound(const std::string& key) {
  threadOutcome.reply = ReplyKind::NotFound;
  OPERATION_ERROR(texts_.tag, "key not found:", key);
  return kNotFound;
}

std::string Cache::readFailed(const std::string& key, const std::string& reason) {
  threadOutcome.reply = ReplyKind::ReadFailed;
  ERROR(texts_.tag, kReadFailed + key + " (" + shardFileName(key) + ": " + reason + ")");
  return kReadFailed + key;
}

std::string Cache::writeFailed(const std::string& key) {
  threadOutcome.reply = ReplyKind::WriteFailed;
  ERROR(texts_.tag, kWriteFailed, key);
  return kWriteFailed + key;
}

void Cache::notCached(const std::string& key) {
  WARN(texts_.tag, "value of key:" + key + " answered but not cached: writing it again failed");
}

bool Cache::insertNode(CacheMap::iterator slot, const std::string& value) {
  const std::string& key = slot->first;
  bool evicted = false;
  if (size == capacity) {
    // The victim was written through when it was cached; storage keeps it.
    cacheHashMap.erase(list->last()->key);
    list->remove_last();
    --size;
    evicted = true;
  }
  Node* node = nullptr;
  try {
    node = policy_.place(*list, key, value);
  } catch (...) {
    cacheHashMap.erase(slot);  // no entry may map to no node
    throw;
  }
  ++size;
  node->dirty_type = 1;
  slot->second = node;
  return evicted;
}

void Cache::forget(const std::string& key) noexcept {
  auto it = cacheHashMap.find(key);
  if (it == cacheHashMap.end()) return;
  list->remove(it->second);
  cacheHashMap.erase(it);
  --size;
}

std::string Cache::serveGet(const std::string& key) {
  IndexRecord record;
  uint32_t cutsBefore = 0;  // of the key's shard, settled when its record was looked up
  CacheOutcome& outcome = freshOutcome();
  std::shared_ptr<StoreVersion> pinned;
  {
    MutexLock lock(store.mutex, store.lockStats, LockedOp::Get);
    // The call's lines go out together, in one write.
    thread_local std::string log;
    log.clear();
    const std::string& prefix = colorlog::threadPrefix();
    if (texts_.fetching != nullptr) {
      colorlog::appendOperationLine(log, colorlog::kInfoColour, prefix, texts_.tag, texts_.fetching, key);
    }
    if (auto it = cacheHashMap.find(key); it != cacheHashMap.end()) {
      Node* node = it->second;
      colorlog::appendOperationLine(log, colorlog::kInfoColour, prefix, texts_.tag, texts_.hit, key);
      colorlog::writeLines(log);
      policy_.touch(*list, node);
      outcome.hit = true;
      outcome.reply = ReplyKind::Found;
      return node->value;
    }
    outcome.miss = true;
    colorlog::writeLines(log);
    const std::optional<IndexRecord> stored = store.current().index.find(key);
    if (!stored) return notFound(key);
    record = *stored;
    pinned = store.pin();
    cutsBefore = pinned->shardLengths.settledCuts(shardNumberOf(key));
  }
  // A miss that storage holds: its value is read, and written again, without
  // the lock, in the version the index was looked up in (a record's bytes
  // never change once written, and the version's files stay while it is
  // pinned). The copy is made the key's current one, and cached, by the
  // store's writer only if that version still serves and no change of the
  // key came in between (Store); otherwise that one stands, and the copy
  // written here is left unreferenced. This get answers the value the index
  // named when it looked. While the store refuses changes nothing is
  // written.
  // A cut not settled when the record was looked up may have made the
  // bytes read a cut record's, spliced with the append that found it:
  // checked after the read, under the shard's turn, which such an append
  // holds until its cut is known.
  // Whole, or not matching its checksum, such a record is taken for cut.
  ValueRead read = pinned->read(key, record);
  const bool cut = read.outcome == ValueRead::Outcome::PastEnd ||
                   ((read.found() || read.mismatched) && pinned->shardLengths.cutSince(shardNumberOf(key), cutsBefore,
                                                                  record.offset + static_cast<uint64_t>(record.val_size),
                                                                  /*waitForAppend=*/true));
  if (cut) return answerAfterACut(key, *pinned, read.outcome == ValueRead::Outcome::PastEnd);
  const bool copies = read.found() && !read.value.empty();
  std::optional<uint64_t> offset;
  uint32_t epoch = 0;
  if (copies && StoreSync::process().mayChange()) offset = pinned->append(key, read.value, &epoch);
  testhooks::fires("miss-read");
  if (offset) {
    CachePut copy(key, read.value, *offset, colorlog::threadPrefix(), PutGroup::Put::Kind::WriteBack);
    copy.cutEpoch = epoch;
    copy.recordSum = recordChecksum(key, read.value);
    copy.readRecord = record;
    copy.readVersion = pinned.get();
    store.change(copy, *this);
    outcome.evicted = copy.outcome.evicted;
  }

  MutexLock lock(store.mutex, store.lockStats, LockedOp::GetMiss);
  // A key that storage holds but cannot read now is not missing: saying so
  // would send the caller away from a value that is still there.
  if (read.failed()) return readFailed(key, read.reason);
  if (read.value.empty()) return notFound(key);
  // Storage answered: the value stands, even when caching it fails.
  outcome.reply = ReplyKind::Found;
  if (!offset && StoreSync::process().mayChange() && store.isCurrent(*pinned)) notCached(key);
  return std::move(read.value);
}

void Cache::dropped(const std::string& key) noexcept { forget(key); }

std::string Cache::answerAfterACut(const std::string& key, StoreVersion& readIn, bool pastEnd) {
  // A read past the shard's end is a cut the reader finds, as an append
  // would (in the version read: an old one's cut concerns nobody now).
  if (pastEnd) readIn.shardLengths.noticeShorter(readIn.dirFd(), shardNumberOf(key));
  std::string why;
  const bool settled = store.settleCuts(*this, why);
  MutexLock lock(store.mutex, store.lockStats, LockedOp::GetMiss);
  if (!settled) return readFailed(key, why);
  // Rare: read under the lock, as the index names the key now.
  StoreVersion& version = store.current();
  const std::optional<IndexRecord> now = version.index.find(key);
  if (!now) return notFound(key);
  ValueRead read = version.read(key, *now);
  if (read.failed()) return readFailed(key, read.reason);
  if (read.value.empty()) return notFound(key);
  threadOutcome.reply = ReplyKind::Found;
  return std::move(read.value);
}

std::string Cache::refused(const std::string& key, const std::string& value, std::string refusal) {
  threadOutcome.reply = ReplyKind::Refused;
  MutexLock lock(store.mutex, store.lockStats, LockedOp::Put);
  ERROR(texts_.tag, "put refused, " + refusal + ": key of " + std::to_string(key.size()) + " bytes, value of " +
                        std::to_string(value.size()) + " bytes");
  return refusal;
}

std::string Cache::servePut(const std::string& key, const std::string& value) {
  CacheOutcome& outcome = freshOutcome();
  std::string refusal = storeRefusal(key, value);
  if (!refusal.empty()) return refused(key, value, std::move(refusal));
  // The record goes to its shard file before the lock is taken: it touches
  // nothing the lock guards, and no reader finds it until the metadata line
  // and the index name it, under the lock. Two puts of one key may append in
  // either order; the one committed last is the one that stands.
  CachePut put(key, value, 0, colorlog::threadPrefix());
  if (!store.put(put, *this) || put.commitThrew) {
    MutexLock lock(store.mutex, store.lockStats, LockedOp::Put);
    return writeFailed(key);
  }
  // The group's commit may have run on another put's thread: the outcome
  // travels in the put and becomes this thread's here.
  outcome = put.outcome;
  return std::move(put.reply);
}

bool Cache::holds(const std::string& key) { return cacheHashMap.count(key) != 0; }

void Cache::prepare(PutGroup::Put& put, std::string& log) {
  if (put.kind != PutGroup::Put::Kind::Put) return;
  // The longer of the two replies, and two lines of the longest texts.
  put.reply.reserve(std::char_traits<char>::length(kUpdatedReply) + put.value.size());
  constexpr size_t kLineBytes = 96;  // colours, tag, separators and text, the key or value aside
  log.reserve(log.size() + 2 * (kLineBytes + put.logPrefix.size()) + put.key.size() + 2 * put.value.size());
}

void Cache::committed(PutGroup::Put& change, std::string& log) noexcept {
  // Every change this cache's store commits is the cache's own CachePut.
  CachePut& put = static_cast<CachePut&>(change);
  switch (put.kind) {
    case PutGroup::Put::Kind::Put:
      committedPut(put, log);
      return;
    case PutGroup::Put::Kind::Delete:
      committedDelete(put);
      return;
    case PutGroup::Put::Kind::WriteBack:
      committedWriteBack(put);
      return;
    case PutGroup::Put::Kind::Settle:
      return;  // the store's own, never given to the cache
  }
}

void Cache::committedPut(CachePut& put, std::string& log) noexcept {
  put.outcome.reply = put.wasLive ? ReplyKind::Updated : ReplyKind::Stored;
  auto it = cacheHashMap.find(put.key);
  const bool cached = it != cacheHashMap.end();
  if (cached) colorlog::appendOperationLine(log, colorlog::kInfoColour, put.logPrefix, texts_.tag, texts_.hit, put.key);
  try {
    if (cached) {
      Node* node = it->second;
      node->dirty_type = 2;
      node->value = put.value;
      policy_.touch(*list, node);
    } else {
      auto slot = cacheHashMap.try_emplace(put.key, nullptr).first;
      put.outcome.evicted = insertNode(slot, put.value);
    }
  } catch (...) {
    // Out of memory for the entry: the put is committed all the same, and
    // the key is left uncached rather than cached with its old value.
    forget(put.key);
  }
  if (cached) {
    colorlog::appendOperationLine(log, colorlog::kInfoColour, put.logPrefix, texts_.tag, "update successfully!!:", put.value);
    put.reply.assign(kUpdatedReply).append(put.value);
  } else {
    colorlog::appendOperationLine(log, colorlog::kInfoColour, put.logPrefix, texts_.tag, "added successfully!!:value",
                         put.value);
    put.reply.assign(kAddedReply).append(put.value);
  }
}

void Cache::committedDelete(CachePut& del) noexcept {
  auto it = cacheHashMap.find(del.key);
  del.wasCached = it != cacheHashMap.end();
  if (!del.wasCached) return;
  list->remove(it->second);
  cacheHashMap.erase(it);
  --size;
}

void Cache::committedWriteBack(CachePut& copy) noexcept {
  if (!copy.made) return;  // another change of the key came in between: it stands
  try {
    auto [slot, inserted] = cacheHashMap.try_emplace(copy.key, nullptr);
    if (inserted) copy.outcome.evicted = insertNode(slot, copy.value);
  } catch (...) {
    // Out of memory for the entry: stored, and read from storage next time.
    forget(copy.key);
  }
}

void Cache::failed(PutGroup::Put& change, std::string& log) {
  CachePut& put = static_cast<CachePut&>(change);
  switch (put.kind) {
    case PutGroup::Put::Kind::Put:
      colorlog::appendLine(log, colorlog::kErrorColour, put.logPrefix, texts_.tag, kWriteFailed, put.key);
      put.reply = kWriteFailed + put.key;
      put.outcome = CacheOutcome{};
      put.outcome.reply = ReplyKind::WriteFailed;
      return;
    case PutGroup::Put::Kind::Delete:
      return;  // its own thread answers it, made false
    case PutGroup::Put::Kind::WriteBack:
      notCached(put.key);
      return;
    case PutGroup::Put::Kind::Settle:
      return;  // the store's own, never given to the cache
  }
}

std::string Cache::serveDel(const std::string& key) {
  CacheOutcome& outcome = freshOutcome();
  static const std::string kNoValue;
  CachePut del(key, kNoValue, 0, colorlog::threadPrefix(), PutGroup::Put::Kind::Delete);
  store.change(del, *this);
  MutexLock lock(store.mutex, store.lockStats, LockedOp::Del);
  if (!del.made) return writeFailed(key);
  if (!del.wasLive) return notFound(key);
  OPERATION_INFO(texts_.tag, "successfully deleted for key:", key);
  outcome.reply = ReplyKind::Deleted;
  return (del.wasCached ? texts_.deletedCached : texts_.deletedStored) + key;
}
