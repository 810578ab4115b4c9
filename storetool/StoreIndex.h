// The store tool's index of a data directory: for every key, what the last
// well-formed line of metadata.txt says, exactly as FileService::getMetaData
// loads it (the same reader and the same line rule, forEachWellFormedLine),
// kept in a KeyTable rather than the server's map of records that each carry
// a copy of the key.
//
// A large history is loaded by several threads at once: each reads the whole
// file but keeps only the keys of its own part (by the key's hash), so the
// lookups, the cost of a load, are shared out while each key's lines are
// still seen in file order by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "KeyTable.h"

namespace storetool {

// Owns its records; filled once by load(), then only read.
//
// Invariant: each key lives in exactly one part, parts_[partOf(key)].
class StoreIndex {
 public:
  // Loads `path` (a new, empty store when missing). False when it exists but
  // cannot be read, with `error` set; the index then must not be used.
  bool load(const char* path, std::string* error);

  // A live key and its record.
  struct Entry {
    // The key's first 16 bytes as two big-endian numbers, zero-padded, so
    // that most comparisons of a sort touch only the entries themselves.
    uint64_t head[2];
    std::string_view key;  // valid while the index lives
    IndexRecord record;    // a copy: the walks that follow stay in the entries
  };
  // Every live key, sorted by its bytes (the order the tool writes in).
  std::vector<Entry> liveInOrder() const;

  uint64_t liveKeys() const { return live_; }
  uint64_t deletedKeys() const { return deleted_; }

 private:
  using Part = KeyTable;
  size_t partOf(uint64_t hash) const;
  std::vector<Part> parts_;
  uint64_t live_ = 0;  // counted by load()
  uint64_t deleted_ = 0;
};

}  // namespace storetool
