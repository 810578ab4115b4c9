// The names of a store's files and what the store refuses to hold: the
// rules every reader and writer of a data directory shares (the server, its
// compaction and the store tool).
//
//   <shard>.txt   records appended back to back: the key's bytes, then the
//                 value's bytes; <shard> is the byte sum of the key (bytes
//                 read as signed) modulo 30, from -29 to 29.
//   metadata.txt  one line "key:val_size:offset:deleted\n" per record change;
//                 the last line of a key says where its latest value lies.
#pragma once

#include <string>
#include <string_view>

#include "store/format/StoreLimits.h"

inline constexpr const char* kMetadataFileName = "metadata.txt";

// The shard numbers, lowest first: every n of "<n>.txt".
inline constexpr int kFirstShard = -29;
inline constexpr int kLastShard = 29;
inline constexpr int kShardCount = kLastShard - kFirstShard + 1;

// The shard number of `key`: the byte sum of the key, bytes read as signed,
// modulo 30, from -29 to 29.
int shardNumberOf(std::string_view key);
// "<shard>.txt", the name of shard number `shard`'s file.
inline std::string shardFileName(int shard) { return std::to_string(shard) + ".txt"; }
// The name of the key's shard file.
inline std::string shardFileName(const std::string& key) { return shardFileName(shardNumberOf(key)); }

// "metadata.txt", the records' checksums (RecordChecksums.h) or a shard name
// "<n>.txt" with n from -29 to 29, written as the store writes it (no
// leading zeros, no "+", no "-0").
bool isStoreFileName(const std::string& name);

// Why the pair cannot be stored: "key too long", "invalid key",
// "value too long" or "invalid value" (key checked first); empty when it can.
std::string storeRefusal(const std::string& key, const std::string& value);
