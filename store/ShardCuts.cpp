/*
 * Deletes the keys whose records were lost when a shard file became shorter than expected.
 * settleShardCuts() takes the cuts from settle() and has keysPastCut() collect the keys of each
 * before it deletes them and logs the result. Collecting first keeps the deletions out of the walk
 * over the index.
 */
#include "store/ShardCuts.h"

#include <string>
#include <string_view>
#include <vector>

#include "logs/colorlog.h"
#include "store/ShardBytes.h"
#include "store/ShardLengths.h"

namespace {

// The live keys of `shard` whose record ends past `length`.
std::vector<std::string> keysPastCut(const MetadataIndex& index, int shard, uint64_t length) {
  std::vector<std::string> keys;
  index.forEach([&](std::string_view key, const IndexRecord& record) {
    // A record that ends exactly at the cut is kept: offset 90 with 10 bytes survives a length of
    // 100, with 11 it does not.
    if (record.offset + static_cast<uint64_t>(record.val_size) > length && ShardBytes::shardOf(key) == shard) {
      keys.emplace_back(key);
    }
  });
  return keys;
}

}  // namespace

uint64_t settleShardCuts(Store& store) {
  uint64_t dropped = 0;
  for (const ShardLengths::Cut& cut : store.current().shardLengths.settle()) {
    const std::vector<std::string> keys = keysPastCut(store.current().index, cut.shard, cut.length);
    uint64_t marked = 0;
    for (const std::string& key : keys) {
      if (store.deleteKey(key) == 1) ++marked;
    }
    dropped += marked;
    ERROR("Store", ShardBytes::name(cut.shard) + " is shorter than the store wrote it (" + std::to_string(cut.length) +
                       " bytes): " + std::to_string(marked) + " of " + std::to_string(keys.size()) +
                       " keys whose records lay past its end are deleted");
  }
  return dropped;
}
