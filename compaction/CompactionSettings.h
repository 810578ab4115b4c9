// When the server compacts its store by itself: COMPACT_PERCENT and
// COMPACT_MIN_MB of Tavrin.conf.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "compaction/OnlineCompaction.h"
#include "store/index/StoreStats.h"

struct CompactionSettings {
  // A compaction starts by itself once the bytes it would reclaim are at
  // least this percentage of the store's bytes; 0: never by itself, which is
  // what a configuration without the key gets (the store only grows until
  // SIGUSR1 or the store tool compacts it).
  int32_t percent = 0;
  // ... and the store holds at least this many megabytes (2^20 bytes); 0: no
  // minimum.
  int32_t minMegabytes = 64;

  // The settings of `config`, a key that is missing keeping its default;
  // nullopt with `why` when a value is out of range (COMPACT_PERCENT 0 to
  // 100, COMPACT_MIN_MB 0 or more).
  static std::optional<CompactionSettings> from(const std::map<std::string, int32_t>& config, std::string& why);

  bool automatic() const { return percent > 0; }
};

// The bytes a compaction would reclaim: the shards' bytes beyond the live
// records', and metadata.txt's beyond an estimate of one line per live key
// (the average line's length times the live keys).
uint64_t reclaimableBytes(const StoreStats& stats, const StoreFileBytes& files);

// True when `settings` start a compaction of a store of these totals.
bool compactionDue(const CompactionSettings& settings, const StoreStats& stats, const StoreFileBytes& files);
