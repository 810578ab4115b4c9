// What the serving store does about shards found shorter than it wrote them
// (ShardLengths): a record that lay past a cut is not whole, so its line no
// longer counts, and the key's earlier sound record stands, as it would at
// the next start (StoreVersion::load): in the index, in the cache (the key
// leaves it), on disk (a line restating that record, or deleting a key
// that has none) and so after a restart. Found by reading metadata.txt as
// the loader does (forEachWellFormedLine), each line's record checked by
// RecordCheck over the shards as the cut left them, up to the log's applied
// length (StoreVersion::appliedLog: no line of a failed or unapplied write
// counts).
//
// A settlement is a change like any other, made by the store's writer in
// one pass for every cut found since the last group: planned under the
// store's lock with the group (planCutSettlement), its lines first in the
// group's one write and synced with it, then applied under the lock
// (applyCutSettlement), the keys leaving the cache (Store::PutCallbacks).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/format/IndexRecord.h"
#include "store/format/ShardLengths.h"

class StoreVersion;

struct CutSettlement {
  struct Change {
    std::string key;
    std::optional<IndexRecord> restated;  // the key's earlier sound record; none: it is deleted
  };
  std::vector<ShardLengths::Cut> cuts;
  std::vector<Change> changes;  // every live key whose record lay past a cut, once
  std::string lines;            // the changes' metadata lines, in their order
  std::vector<std::optional<uint64_t>> sums;  // their records' checksums, where known
  // One line per cut shard for the log, the keys counted.
  std::vector<std::string> report() const;
};

// Under the store's lock, with no line in flight: plans the settlement of
// `cuts` (ShardLengths::settle()) in `version`. False, with `why`, when
// metadata.txt could not be read: nothing is settled then. May throw
// std::bad_alloc.
bool planCutSettlement(const StoreVersion& version, std::vector<ShardLengths::Cut> cuts, CutSettlement& plan,
                       std::string& why);
// Under the store's lock, once its lines are written and synced: the index
// takes every change (each line counted). Dropping the keys from a cache
// is the caller's.
void applyCutSettlement(StoreVersion& version, const CutSettlement& plan);
