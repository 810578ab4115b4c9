// The largest key and value, in bytes, that the store can hold and read back.
// Every file of the store that checks a size includes this, from the line
// parser up to FileService, so no layer has to reach above itself for them.
#pragma once

#include <cstddef>

inline constexpr size_t kMaxKeyBytes = 255;
inline constexpr size_t kMaxValueBytes = 255;

// The most descriptors the server's compaction holds at once, on top of
// what serving holds: the new store's 59 shards, metadata file and
// checksums file (written through buffers, kept open for the flushes), the
// old shard or metadata file it reads from and a shard a catch-up reads,
// the staging directory and its lock, the data directory and its parent,
// and a copy of the parent's for the old store's removal, with room to
// spare.
inline constexpr size_t kCompactionDescriptors = 72;

// The most sync descriptors the versions keep (SyncedFiles), with a sync
// mode: one per shard, one for metadata.txt and one for the records'
// checksums, for the version served and for the one a compaction swapped
// out while its last pins go.
inline constexpr size_t kSyncDescriptors = 2 * (59 + 2);
