// What the serving store does about shards found shorter than it wrote them
// (ShardLengths): the records that lay past the cut are gone, so their keys
// are marked deleted, on disk and in the index, before any later append's
// bytes could make such a record readable again as a spliced value. A
// compaction, which reads metadata.txt, and the next start then agree.
#pragma once

#include <cstdint>

#include "store/Store.h"

// Under the store's lock, before a commit writes its lines: settles every
// cut found since the last call, logging one ERROR line per cut shard.
// The number of keys dropped.
uint64_t settleShardCuts(Store& store) KV_REQUIRES(store.mutex);
