// What the serving store does about shards found shorter than it wrote them
// (ShardLengths): a record that lay past a cut is not whole, so its line no
// longer counts, and the key's earlier sound record stands, as it would at
// the next start (StoreVersion::load): in the index, in the cache (the key
// leaves it), on disk (a line restating that record, or deleting a key
// that has none) and so after a restart. Found by reading metadata.txt as
// the loader does (forEachWellFormedLine), each line's record checked by
// ShardBytes over the shards as the cut left them, up to the log's
// expected length (no line of a failed write counts).
//
// The store settles the cuts found since its last commit in one pass, under
// its lock, before the commit's own lines: planned here, its lines written
// in one write (Store's writeChange), then applied.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/IndexRecord.h"
#include "store/ShardLengths.h"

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

// Plans the settlement of `cuts` (ShardLengths::settle()) in `version`.
// False, with `why`, when metadata.txt could not be read: nothing is
// settled then. May throw std::bad_alloc.
bool planCutSettlement(const StoreVersion& version, std::vector<ShardLengths::Cut> cuts, CutSettlement& plan,
                       std::string& why);
// Once its lines are written: the index takes every change (each line
// counted). Dropping the keys from a cache is the caller's.
void applyCutSettlement(StoreVersion& version, const CutSettlement& plan);
