// What the serving store does about shards found shorter than it wrote them
// (ShardLengths): the records that lay past the cut are gone, so their keys
// are marked deleted, on disk and in the index, before any later append's
// bytes could make such a record readable again as a spliced value. A
// compaction, which reads metadata.txt, and the next start then agree.
//
// A settlement is a change like any other, made by the store's writer:
// its lines computed under the store's lock (planCutSettlement), written
// and synced with the group's through the one change-writing path, then
// applied under the lock (applyCutSettlement).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/IndexRecord.h"
#include "store/ShardLengths.h"

class StoreVersion;

struct CutSettlement {
  std::vector<ShardLengths::Cut> cuts;  // found since the last settlement
  std::vector<std::string> keys;        // live keys whose records lay past a cut
  std::vector<size_t> keysPerCut;       // how many of `keys` each cut holds, in order
  std::string lines;                    // a deletion line for each of `keys`

  bool empty() const { return cuts.empty(); }
};

// Under the store's lock: the cuts found since the last call, with the
// lines that settle them.
CutSettlement planCutSettlement(StoreVersion& version);
// Under the store's lock, once the lines stand (`written`) or failed: the
// keys marked deleted in the index, and one ERROR line per cut shard
// appended to `log`. The number of keys dropped.
uint64_t applyCutSettlement(StoreVersion& version, const CutSettlement& settlement, bool written, std::string& log);
