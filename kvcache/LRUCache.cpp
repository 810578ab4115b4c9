#include "kvcache/LRUCache.h"

#include <cassert>
#include <limits>
#include <optional>
#include <string_view>

#include "kvcache/MutexGuard.h"
#include "logs/colorlog.h"
#include "store/StoreGeneration.h"

namespace {

constexpr const char* kUpdatedReply = "update successfully!!:value";
constexpr const char* kAddedReply = "successfully added";
constexpr const char* kNotFound = "key not found";
constexpr const char* kWriteFailed = "write failed for key:";
constexpr const char* kReadFailed = "read failed for key:";

const CacheTexts kLruTexts{"LRUCache", "fetching value for key:", "Shifting node to front for key:",
                           "successfully deleted for key: ", "successfully deleted"};
const CacheTexts kLfuTexts{"LFUCache", nullptr, "Shifting node.. for key:", "successfully deleted: ",
                           "successfully deleted: "};

// Written by the operations of this thread as they go, under their lock;
// read by the same thread after they return.
thread_local CacheOutcome threadOutcome;

// Starts the outcome of an operation afresh.
CacheOutcome& freshOutcome() { return threadOutcome = CacheOutcome{}; }

bool isPrefixedValue(const std::string& reply, std::string_view prefix, const std::string& value) {
  return reply.size() == prefix.size() + value.size() && reply.compare(0, prefix.size(), prefix) == 0 &&
         reply.compare(prefix.size(), std::string::npos, value) == 0;
}

}  // namespace

Cache::Cache(int32_t capacity, const CacheTexts& texts, std::unique_ptr<FileService> storage)
    : size(0), capacity(capacity), list(std::make_unique<List>()), fileService(std::move(storage)), texts_(texts) {
  assert(capacity >= 1);
  if (!fileService) {
    fileService = std::make_unique<FileService>();
    fileService->getMetaData();
  }
}

Cache::~Cache() = default;

bool Cache::isStoredReply(const std::string& reply, const std::string& value) {
  return isPrefixedValue(reply, kAddedReply, value) || isPrefixedValue(reply, kUpdatedReply, value);
}

const CacheOutcome& Cache::lastOutcome() { return threadOutcome; }

std::string Cache::notFound(const std::string& key) {
  threadOutcome.reply = ReplyKind::NotFound;
  OPERATION_ERROR(texts_.tag, "key not found:", key);
  return kNotFound;
}

std::string Cache::readFailed(const std::string& key, const std::string& reason) {
  threadOutcome.reply = ReplyKind::ReadFailed;
  ERROR(texts_.tag, kReadFailed + key + " (" + fileService->getFilePath(key) + ": " + reason + ")");
  return kReadFailed + key;
}

std::string Cache::writeFailed(const std::string& key) {
  threadOutcome.reply = ReplyKind::WriteFailed;
  ERROR(texts_.tag, kWriteFailed, key);
  return kWriteFailed + key;
}

bool Cache::add(const std::string& key, uint64_t valueOffset, const std::string& value) {
  auto [slot, inserted] = cacheHashMap.try_emplace(key, nullptr);
  assert(inserted && "add is only called for a key that is not cached");
  (void)inserted;
  return link(slot, valueOffset, value);
}

bool Cache::link(std::unordered_map<std::string, Node*>::iterator slot, uint64_t valueOffset,
                 const std::string& value) {
  const std::string& key = slot->first;
  if (fileService->commitRecord(key, valueOffset, value.size()) == 0) {
    cacheHashMap.erase(slot);
    return false;
  }
  if (insertNode(slot, value)) threadOutcome.evicted = true;
  return true;
}

bool Cache::insertNode(std::unordered_map<std::string, Node*>::iterator slot, const std::string& value) {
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
    node = place(key, value);
  } catch (...) {
    cacheHashMap.erase(slot);  // no entry may map to no node
    throw;
  }
  ++size;
  node->dirty_type = 1;
  slot->second = node;
  return evicted;
}

namespace {

bool sameRecord(const std::optional<FileMetaData>& a, const FileMetaData& b) {
  return a && a->offset == b.offset && a->val_size == b.val_size && a->deleted == b.deleted;
}

}  // namespace

StoreStats Cache::storeStats() {
  MutexGuard lock(mutex);
  return fileService->stats();
}

std::string Cache::serveGet(const std::string& key) {
  FileMetaData record;
  CacheOutcome& outcome = freshOutcome();
  uint64_t generation = 0;
  {
    TimedGuard lock(mutex, lockStats, LockedOp::Get);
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
      touch(node);
      outcome.hit = true;
      outcome.reply = ReplyKind::Found;
      return node->value;
    }
    outcome.miss = true;
    colorlog::writeLines(log);
    const std::optional<FileMetaData> stored = fileService->fileMetaDataMap.find(key);
    if (!stored) return notFound(key);
    record = *stored;
    generation = StoreGeneration::current();
  }
  // A miss that storage holds: its value is read, and written again, without
  // the lock (a record's bytes never change once written), and cached under
  // the lock only if no put or del of the key came in between; otherwise that
  // one stands, and the copy written here is left unreferenced. This get
  // answers the value the index named when it looked.
  FileService::ValueRead read = FileService::readRecord(key, record);
  std::optional<uint64_t> offset;
  if (read.found() && !read.value.empty()) offset = FileService::appendRecord(key, read.value);

  TimedGuard lock(mutex, lockStats, LockedOp::GetMiss);
  // A compaction swapped the files in between: what was read may come from
  // the new files at an old offset, and the copy went to either.
  if (StoreGeneration::current() != generation) return readAgainLocked(key);
  // A key that storage holds but cannot read now is not missing: saying so
  // would send the caller away from a value that is still there.
  if (read.failed()) return readFailed(key, read.reason);
  if (read.value.empty()) return notFound(key);
  // Storage answered: the value stands, even when caching it failed.
  if (!offset) {
    writeFailed(key);
    outcome.reply = ReplyKind::Found;
    return std::move(read.value);
  }
  const bool unchanged = sameRecord(fileService->fileMetaDataMap.find(key), record);
  if (unchanged && cacheHashMap.count(key) == 0 && !add(key, *offset, read.value)) writeFailed(key);
  outcome.reply = ReplyKind::Found;
  return std::move(read.value);
}

std::string Cache::readAgainLocked(const std::string& key) {
  const std::optional<FileMetaData> stored = fileService->fileMetaDataMap.find(key);
  if (!stored) return notFound(key);
  FileService::ValueRead read = FileService::readRecord(key, *stored);
  if (read.failed()) return readFailed(key, read.reason);
  if (read.value.empty()) return notFound(key);
  if (cacheHashMap.count(key) == 0) {
    const auto offset = FileService::appendRecord(key, read.value);
    if (!offset || !add(key, *offset, read.value)) writeFailed(key);
  }
  threadOutcome.reply = ReplyKind::Found;
  return std::move(read.value);
}

std::string Cache::servePut(const std::string& key, const std::string& value) {
  CacheOutcome& outcome = freshOutcome();
  std::string refusal = FileService::refusal(key, value);
  if (!refusal.empty()) {
    outcome.reply = ReplyKind::Refused;
    TimedGuard lock(mutex, lockStats, LockedOp::Put);
    ERROR(texts_.tag, "put refused, " + refusal + ": key of " + std::to_string(key.size()) + " bytes, value of " +
                          std::to_string(value.size()) + " bytes");
    return refusal;
  }
  // The record goes to its shard file before the lock is taken: it touches
  // nothing the lock guards, and no reader finds it until the metadata line
  // and the index name it, under the lock. Two puts of one key may append in
  // either order; the one committed last is the one that stands.
  const uint64_t generation = StoreGeneration::current();
  const auto offset = FileService::appendRecord(key, value);
  if (!offset) {
    TimedGuard lock(mutex, lockStats, LockedOp::Put);
    return writeFailed(key);
  }
  PutGroup::Put put(key, value, *offset, colorlog::threadPrefix());
  put.generation = generation;
  putGroup_.commit(put, [this](const std::vector<PutGroup::Put*>& group) { commitPuts(group); });
  // The group's commit may have run on another put's thread: the outcome
  // travels in the put and becomes this thread's here.
  outcome = put.outcome;
  return std::move(put.reply);
}

void Cache::commitPuts(const std::vector<PutGroup::Put*>& group) {
  // Reused from group to group by each worker: a group allocates nothing once warm.
  thread_local std::vector<FileService::RecordToCommit> records;
  thread_local std::string log;
  records.clear();
  log.clear();
  TimedGuard lock(mutex, lockStats, LockedOp::Put);
  // A compaction swapped the files since a put appended: its record may lie
  // in the old ones, so it is written again into the files the lock now keeps.
  const uint64_t generation = StoreGeneration::current();
  for (size_t i = 0; i < group.size(); ++i) {
    PutGroup::Put* p = group[i];
    if (p->generation != generation) {
      const auto offset = FileService::appendRecord(p->key, p->value);
      p->appendFailed = !offset;
      if (offset) p->valueOffset = *offset;
    }
    if (!p->appendFailed) records.push_back({&p->key, p->valueOffset, p->value.size()});
    // Told before the lines go in: afterwards every key of the group is live.
    p->outcome.reply = liveBefore(group, i) ? ReplyKind::Updated : ReplyKind::Stored;
  }
  const bool committed = records.empty() || fileService->commitRecords(records) == 1;
  for (PutGroup::Put* p : group) {
    if (committed && !p->appendFailed) {
      p->reply = cacheStored(*p, log);
    } else {
      colorlog::appendLine(log, colorlog::kErrorColour, p->logPrefix, texts_.tag, kWriteFailed, p->key);
      p->reply = kWriteFailed + p->key;
      p->outcome.reply = ReplyKind::WriteFailed;
    }
  }
  colorlog::writeLines(log);
  if (log.capacity() > 65536) std::string().swap(log);  // keep no huge buffer around
}

bool Cache::liveBefore(const std::vector<PutGroup::Put*>& group, size_t i) const {
  const std::string& key = group[i]->key;
  for (size_t j = 0; j < i; ++j) {
    if (group[j]->key == key && !group[j]->appendFailed) return true;
  }
  return cacheHashMap.count(key) != 0 || fileService->isLive(key);
}

std::string Cache::cacheStored(PutGroup::Put& put, std::string& log) {
  // One hash of the key serves both paths: the slot is the cached entry, or
  // a new one that insertNode() fills.
  auto [slot, inserted] = cacheHashMap.try_emplace(put.key, nullptr);
  if (!inserted) {
    Node* node = slot->second;
    node->dirty_type = 2;
    node->value = put.value;
    colorlog::appendOperationLine(log, colorlog::kInfoColour, put.logPrefix, texts_.tag, texts_.hit, put.key);
    touch(node);
    colorlog::appendOperationLine(log, colorlog::kInfoColour, put.logPrefix, texts_.tag, "update successfully!!:", put.value);
    return kUpdatedReply + put.value;
  }
  put.outcome.evicted = insertNode(slot, put.value);
  colorlog::appendOperationLine(log, colorlog::kInfoColour, put.logPrefix, texts_.tag, "added successfully!!:value", put.value);
  return kAddedReply + put.value;
}

std::string Cache::serveDel(const std::string& key) {
  CacheOutcome& outcome = freshOutcome();
  TimedGuard lock(mutex, lockStats, LockedOp::Del);
  auto it = cacheHashMap.find(key);
  int deleted = fileService->popKeyFile(key);
  if (deleted < 0) return writeFailed(key);
  if (it != cacheHashMap.end()) {
    list->remove(it->second);
    cacheHashMap.erase(it);
    --size;
    OPERATION_INFO(texts_.tag, "successfully deleted for key:", key);
    outcome.reply = ReplyKind::Deleted;
    return texts_.deletedCached + key;
  }
  if (deleted == 0) return notFound(key);
  OPERATION_INFO(texts_.tag, "successfully deleted for key:", key);
  outcome.reply = ReplyKind::Deleted;
  return texts_.deletedStored + key;
}

LRUCache::LRUCache(int32_t capacity, std::unique_ptr<FileService> storage)
    : Cache(capacity, kLruTexts, std::move(storage)) {}

std::string LRUCache::get(const std::string& key) { return serveGet(key); }
std::string LRUCache::put(const std::string& key, const std::string& value) { return servePut(key, value); }
std::string LRUCache::del(const std::string& key) { return serveDel(key); }

// Most recently used at the front: a hit goes straight there, and so does a new entry.
void LRUCache::touch(Node* node) { list->pop_push_front(node); }
Node* LRUCache::place(const std::string& key, const std::string& value) { return list->push_front(key, value); }

LFUCache::LFUCache(int32_t capacity, std::unique_ptr<FileService> storage)
    : Cache(capacity, kLfuTexts, std::move(storage)) {}

std::string LFUCache::get(const std::string& key) { return serveGet(key); }
std::string LFUCache::put(const std::string& key, const std::string& value) { return servePut(key, value); }
std::string LFUCache::del(const std::string& key) { return serveDel(key); }

// Highest count at the front: a hit raises the count and moves the entry
// frontwards past lower counts only; a new entry starts at count 1 at the rear.
// A count at its largest value stays there: raising it would overflow, and a
// wrapped count would stand out of order.
void LFUCache::touch(Node* node) {
  if (node->frequency < std::numeric_limits<int32_t>::max()) ++node->frequency;
  list->shift(node);
}
Node* LFUCache::place(const std::string& key, const std::string& value) { return list->push_rear(key, value); }
