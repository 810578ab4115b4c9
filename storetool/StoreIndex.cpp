#include "StoreIndex.h"

#include <algorithm>
#include <string_view>

#include "store/format/RecordCheck.h"
#include "store/format/RegularFile.h"

namespace storetool {

namespace {

// Bytes `from` to `from` + 8 of the key, zero-padded, as a big-endian number:
// numbers compare as the bytes do (unsigned, as std::string compares).
uint64_t headOf(std::string_view key, size_t from) {
  uint64_t head = 0;
  for (size_t i = from; i < from + 8; ++i) {
    head = (head << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  }
  return head;
}

// In the order the tool writes: by the keys' bytes.
void sortByKey(std::vector<StoreIndex::Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const StoreIndex::Entry& a, const StoreIndex::Entry& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    return a.key < b.key;  // a tie says nothing: "a" and "a\0" share their head
  });
}

}  // namespace

bool StoreIndex::load(const char* path, std::string* error, uint64_t length, const RecordCheck* shards,
                      const char* checksums) {
  // As the server's loader: only a name that is not there at all is a new,
  // empty store.
  if (isDanglingLink(path)) {
    if (error != nullptr) *error = kDanglingLinkError;
    return false;
  }
  unreadable_.clear();
  if (!records_.load(path, error, length, shards, checksums)) {
    if (!records_.failedOnlyOnShards()) return false;
    unreadable_ = shards->failure();
  }
  liveKeys_ = records_.liveKeys();
  deletedKeys_ = records_.keys() - records_.liveKeys();
  records_.forEachPassedOver([&](std::string_view, const IndexRecord&, const IndexRecord* standing) {
    if (standing == nullptr) {
      ++liveKeys_;  // by its latest line, which cannot be served
    } else if (!unreadable_.empty() && standing->deleted) {
      --deletedKeys_;
      ++liveKeys_;
    }
  });
  return true;
}

std::vector<StoreIndex::Entry> StoreIndex::liveInOrder() const {
  std::vector<Entry> entries;
  entries.reserve(liveKeys_);
  const bool byLatestLine = !unreadable_.empty();
  records_.forEach([&](std::string_view key, const IndexRecord& record) {
    // Taken below by its latest line.
    if (byLatestLine && records_.passedOver(key) != nullptr) return;
    if (!record.deleted) entries.push_back({{headOf(key, 0), headOf(key, 8)}, key, record, false});
  });
  records_.forEachPassedOver([&](std::string_view key, const IndexRecord& latest, const IndexRecord* standing) {
    if (standing == nullptr || byLatestLine) entries.push_back({{headOf(key, 0), headOf(key, 8)}, key, latest, true});
  });
  sortByKey(entries);
  return entries;
}

std::vector<StoreIndex::Entry> StoreIndex::servedEarlierInOrder() const {
  std::vector<Entry> entries;
  if (!unreadable_.empty()) return entries;
  records_.forEachPassedOver([&](std::string_view key, const IndexRecord&, const IndexRecord* standing) {
    if (standing != nullptr) entries.push_back({{headOf(key, 0), headOf(key, 8)}, key, *standing, false});
  });
  sortByKey(entries);
  return entries;
}

}  // namespace storetool
