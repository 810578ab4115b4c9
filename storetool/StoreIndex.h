// The store tool's index of a data directory: for every key, what the last
// well-formed line of metadata.txt says, exactly as FileService::getMetaData
// loads it (the same reader and the same line rule, forEachWellFormedLine),
// without the server's record per key, which also carries a copy of the key.
//
// A large history is loaded by several threads at once: each reads the whole
// file but keeps only the keys of its own part (by the key's hash), so the
// lookups, the cost of a load, are shared out while each key's lines are
// still seen in file order by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace storetool {

// What the index knows of a key.
struct IndexRecord {
  uint64_t offset = 0;   // of the latest value in the key's shard
  int32_t val_size = 0;  // of the latest value
  bool deleted = false;
};

// Owns its records; filled once by load(), then only read.
//
// Invariant: each key lives in exactly one part, parts_[partOf(key)].
class StoreIndex {
 public:
  // Loads `path` (a new, empty store when missing). False when it exists but
  // cannot be read, with `error` set; the index then must not be used.
  bool load(const char* path, std::string* error);

  // A live key and its record, pointing into the index.
  struct Entry {
    const std::string* key;
    const IndexRecord* record;
  };
  // Every live key, sorted by its bytes (the order the tool writes in).
  std::vector<Entry> liveInOrder() const;

  uint64_t liveKeys() const;
  uint64_t deletedKeys() const;

 private:
  using Part = std::unordered_map<std::string, IndexRecord>;
  size_t partOf(const std::string& key) const;
  std::vector<Part> parts_;
};

}  // namespace storetool
