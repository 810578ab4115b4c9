/*
 * Settles shards found cut short by deleting the live keys whose records no longer fit. Planning
 * walks the index once per cut and collects those keys together with their metadata lines;
 * applying marks the same keys deleted in the index and logs one line per cut. Between the two the
 * caller writes the planned lines and passes the outcome as `written`.
 */
#include "store/ShardCuts.h"

#include <string_view>

#include "logs/colorlog.h"
#include "store/MetadataLine.h"
#include "store/ShardBytes.h"
#include "store/StoreVersion.h"

CutSettlement planCutSettlement(StoreVersion& version) {
  CutSettlement settlement;
  settlement.cuts = version.shardLengths.settle();
  for (const ShardLengths::Cut& cut : settlement.cuts) {
    size_t count = 0;
    // The live keys of the shard whose record ends past the cut.
    version.index.forEach([&](std::string_view key, const IndexRecord& record) {
      // With a cut at 100, a record at offset 80 with 20 bytes ends exactly there and stays; one
      // at offset 90 ends at 110 and is collected.
      if (record.offset + static_cast<uint64_t>(record.val_size) <= cut.length || ShardBytes::shardOf(key) != cut.shard) {
        return;
      }
      settlement.keys.emplace_back(key);
      MetadataLine line;
      line.key = key;
      line.val_size = record.val_size;
      line.offset = record.offset;
      line.deleted = true;
      settlement.lines += formatMetadataLine(line);
      ++count;
    });
    // Pushed even when zero, so that keysPerCut stays parallel to cuts.
    settlement.keysPerCut.push_back(count);
  }
  return settlement;
}

uint64_t applyCutSettlement(StoreVersion& version, const CutSettlement& settlement, bool written, std::string& log) {
  uint64_t dropped = 0;
  size_t next = 0;
  for (size_t c = 0; c < settlement.cuts.size(); ++c) {
    const ShardLengths::Cut& cut = settlement.cuts[c];
    uint64_t marked = 0;
    // `next` runs on across cuts because keys is one flat list: with counts 2 and 1, the first cut
    // owns keys 0 and 1, the second key 2.
    for (size_t k = 0; k < settlement.keysPerCut[c]; ++k, ++next) {
      // Without written lines the index stays as it is, and the log reports 0 keys deleted.
      if (!written) continue;
      try {
        version.index.countLine();
        version.index.setDeleted(settlement.keys[next]);
        ++marked;
      } catch (...) {
        // Out of memory: deleted on disk, the next start agrees.
      }
    }
    dropped += marked;
    colorlog::appendLine(log, colorlog::kErrorColour, colorlog::threadPrefix(), "Store",
                         ShardBytes::name(cut.shard) + " is shorter than the store wrote it (" +
                             std::to_string(cut.length) + " bytes): " + std::to_string(marked) + " of " +
                             std::to_string(settlement.keysPerCut[c]) +
                             " keys whose records lay past its end are deleted");
  }
  return dropped;
}
