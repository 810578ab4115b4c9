// What the store holds, by count and by bytes: the figures an operator
// watches and that decide when compacting is worth it.
#pragma once

#include <cstdint>

// Totals that the index keeps as it loads and as every change is committed,
// so reading them costs nothing per key. The files' own sizes are not kept
// here: they are the files' lengths, read when wanted.
struct StoreStats {
  uint64_t liveKeys = 0;         // keys whose latest line is not a deletion
  uint64_t deletedKeys = 0;      // keys whose latest line is a deletion
  uint64_t metadataLines = 0;    // whole lines in metadata.txt
  uint64_t liveRecordBytes = 0;  // key and value bytes of each live key's latest
                                 // record: the shards' total after a compaction
};
