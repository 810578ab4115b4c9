// The space the store's files take on disk, read from the files themselves.
#pragma once

#include <cstdint>

struct StoreFootprint {
  uint64_t shardBytes = 0;     // every shard file that is a regular file
  uint64_t metadataBytes = 0;  // metadata.txt
};

// The lengths of the store's files in the working directory: the shard
// files "-29.txt" to "29.txt" that are regular files, reached through links
// or not, and metadata.txt; a file that is missing counts 0.
StoreFootprint measureStoreFiles();
