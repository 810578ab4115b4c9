// The store's totals found by walking an index, for an index that does not
// keep them as it changes.
#pragma once

#include <cstdint>

#include "KVStorage.h"
#include "store/StoreStats.h"

// Live and deleted keys and the live records' bytes of `service`'s index;
// metadataLines is left 0. The caller holds whatever guards the index.
StoreStats totalsOfIndex(const FileService& service);

// Line feeds in the file at `path`: its whole lines; 0 when it cannot be read.
uint64_t countWholeLines(const char* path);
