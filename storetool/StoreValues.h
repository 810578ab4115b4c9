// Reading live keys' values as the store's own read (StoreVersion::readValue)
// finds them, telling a value apart from a read that failed: one key at a
// time through readValue itself, or every live key at once, each shard read
// front to back in large blocks under the same rules.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/StoreVersion.h"
#include "StoreIndex.h"

namespace storetool {

// The latest value of `key` in the store of the working directory, whose
// index `store` holds; false with `why` when there is none to read.
bool readLiveValue(const StoreVersion& store, const std::string& key, std::string& value, std::string& why);

// The values of a list of live keys, read at construction from the store of
// the working directory. For each key it finds what readLiveValue finds: the
// same value (up to its first zero byte) or the same `why`. Owns the values;
// holds all of them at once, so its memory is the live values' bytes.
class LiveValues {
 public:
  explicit LiveValues(const std::vector<StoreIndex::Entry>& live);

  // The value of live[i]; false with `why` when it cannot be read. The view
  // is valid while the object lives.
  bool get(size_t i, std::string_view& value, std::string& why) const;

 private:
  void readShard(const std::string& name, std::vector<size_t>& places, const std::vector<StoreIndex::Entry>& live);

  std::vector<std::pair<uint64_t, uint32_t>> at_;  // by place in `live`: where in values_
  std::unordered_map<size_t, std::string> failures_;  // by place in `live`
  std::string values_;
};

}  // namespace storetool
