// What an index knows of a key: where its latest value lies in the key's
// shard file, how long it is, whether the key is deleted, and what it knows
// of the record's checksum.
#pragma once

#include <cstdint>

struct IndexRecord {
  uint64_t offset = 0;   // of the latest value's first byte in the key's shard
  int32_t val_size = 0;  // of the latest value, in bytes
  bool deleted = false;  // true while the key's latest line is a deletion
  // Bits of the record's checksum (checkTagOf, RecordChecksums.h) that a
  // read compares; 0 when the record has no checksum.
  uint32_t checkTag = 0;
};
