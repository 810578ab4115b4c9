/*
 * Reads the two settings of automatic compaction and weighs a store's index counts and file
 * lengths against them to decide whether a run is due.
 */
#include "compaction/CompactionSettings.h"

#include "store/format/RecordChecksums.h"

std::optional<CompactionSettings> CompactionSettings::from(const std::map<std::string, int32_t>& config,
                                                           std::string& why) {
  CompactionSettings settings;
  if (auto it = config.find("COMPACT_PERCENT"); it != config.end()) settings.percent = it->second;
  if (auto it = config.find("COMPACT_MIN_MB"); it != config.end()) settings.minMegabytes = it->second;
  // Both range checks matter to compactionDue, whose casts to unsigned would turn a negative into
  // a huge number.
  if (settings.percent < 0 || settings.percent > 100) {
    why = "COMPACT_PERCENT must be from 0 to 100, read " + std::to_string(settings.percent);
    return std::nullopt;
  }
  if (settings.minMegabytes < 0) {
    why = "COMPACT_MIN_MB must be 0 or more, read " + std::to_string(settings.minMegabytes);
    return std::nullopt;
  }
  return settings;
}

uint64_t reclaimableBytes(const StoreStats& stats, const StoreFileBytes& files) {
  // Compared before subtracting, since an unsigned difference below zero would wrap.
  const uint64_t deadShardBytes = files.shards > stats.liveRecordBytes ? files.shards - stats.liveRecordBytes : 0;
  uint64_t liveLineBytes = 0;
  if (stats.metadataLines > 0) {
    // For example, 1000 bytes in 10 lines with 4 live keys: 400 bytes stay, 600 count as
    // reclaimable.
    const double perLine = static_cast<double>(files.metadata) / static_cast<double>(stats.metadataLines);
    liveLineBytes = static_cast<uint64_t>(perLine * static_cast<double>(stats.liveKeys));
  }
  const uint64_t deadLineBytes = files.metadata > liveLineBytes ? files.metadata - liveLineBytes : 0;
  // The checksums file keeps one entry of fixed size per line, and a
  // compaction one per live key.
  const uint64_t liveEntryBytes = kChecksumsHeader.size() + stats.liveKeys * kChecksumEntryBytes;
  const uint64_t deadEntryBytes = files.checksums > liveEntryBytes ? files.checksums - liveEntryBytes : 0;
  return deadShardBytes + deadLineBytes + deadEntryBytes;
}

bool compactionDue(const CompactionSettings& settings, const StoreStats& stats, const StoreFileBytes& files) {
  // Without the empty-store test, a zero minimum would make 0 >= 0 below start a run.
  if (!settings.automatic() || files.total() == 0) return false;
  // Widened before multiplying: 2048 MB in bytes overflows int32_t.
  if (files.total() < static_cast<uint64_t>(settings.minMegabytes) * 1024 * 1024) return false;
  // Cross-multiplied to avoid a division's rounding: at 30 percent of 1000 bytes, 300 is due, 299
  // is not.
  return reclaimableBytes(stats, files) * 100 >= static_cast<uint64_t>(settings.percent) * files.total();
}
