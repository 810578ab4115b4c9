// The process's limit on open descriptors, and how many connections the
// server may hold under it.
#pragma once

#include <cstddef>

#include "store/format/StoreLimits.h"

// Descriptors kept free of connections: the standard streams, the listening
// sockets and the listener's reserve, gRPC's own (its poller, its wake-up
// descriptors) and the store's files, a shard and metadata.txt at a time for
// each operation, the data directory and its lock, the versions' sync
// descriptors; and what a compaction holds while it runs beside all that. Under a limit of less than twice
// this, half the limit.
inline constexpr size_t kDescriptorsBesideServing = 64;
inline constexpr size_t kDescriptorsBesideConnections =
    kDescriptorsBesideServing + kSyncDescriptors + kCompactionDescriptors;

// Raises the soft limit on open descriptors to the hard limit, so that the
// limit an operator granted is the one in force; returns the soft limit in
// force afterwards (the old one when it could not be raised).
size_t raiseOpenFileLimit();

// The most connections to hold at once under a limit of `openFiles`
// descriptors: the limit less the descriptors kept for everything else,
// at least one. `alsoKept` are descriptors of the server's other endpoints
// (the metrics endpoint's), bounded by them and kept on top of the reserve,
// so that their connections never take a descriptor the listener counted on.
size_t connectionBound(size_t openFiles, size_t alsoKept = 0);
