#include "StoreIndex.h"

#include <algorithm>
#include <string_view>

#include "store/RegularFile.h"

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

}  // namespace

bool StoreIndex::load(const char* path, std::string* error, uint64_t length, const ShardBytes* shards,
                      const char* checksums) {
  // As the server's loader: only a name that is not there at all is a new,
  // empty store.
  if (isDanglingLink(path)) {
    if (error != nullptr) *error = kDanglingLinkError;
    return false;
  }
  return records_.load(path, error, length, shards, checksums);
}

std::vector<StoreIndex::Entry> StoreIndex::liveInOrder() const {
  std::vector<Entry> entries;
  entries.reserve(records_.liveKeys());
  records_.forEach([&](std::string_view key, const IndexRecord& record) {
    if (!record.deleted) entries.push_back({{headOf(key, 0), headOf(key, 8)}, key, record});
  });
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    return a.key < b.key;  // a tie says nothing: "a" and "a\0" share their head
  });
  return entries;
}

}  // namespace storetool
