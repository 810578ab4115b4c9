// The server's compaction run in process beside callers of the cache that
// serves: puts, gets that miss and deletes, each caller owning its keys, so
// that every get must answer the caller's last acknowledged change exactly.
// A put must finish on the version it appended to, and a miss must read
// from the version it looked the key up in, whatever swap happens between.
// Also: when a compaction is due, and which settings are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "TestSupport.h"
#include "compaction/CompactionSettings.h"
#include "compaction/OnlineCompaction.h"
#include "kvcache/LRUCache.h"
#include "store/directory/DirectoryLock.h"

namespace {

constexpr const char* kNotFound = "key not found";

TEST(CompactionGeneration, CallersNeverCrossFromTheOldFilesToTheNew) {
  kvtest::ScratchDir scratch;
  const std::string data = scratch.make("store/data");
  std::filesystem::create_directories(data);
  kvtest::WorkingDir cwd(data);
  kvtest::CaptureStdout quiet;
  DirectoryLock lock(".");
  ASSERT_TRUE(lock.held()) << lock.error();
  LRUCache cache(2);
  ServingStore store{cache.store};

  constexpr int kCallers = 8;
  constexpr int kKeysEach = 4;
  std::atomic<bool> stop{false};
  std::vector<std::map<std::string, std::optional<std::string>>> last(kCallers);
  std::vector<std::vector<std::string>> faults(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      std::mt19937 pick(static_cast<unsigned>(c));
      auto& mine = last[c];
      for (int k = 0; k < kKeysEach; ++k) mine["c" + std::to_string(c) + "k" + std::to_string(k)];
      for (int seq = 0; !stop; ++seq) {
        auto it = std::next(mine.begin(), static_cast<long>(pick() % mine.size()));
        const unsigned what = pick() % 10;
        if (what < 5) {
          const std::string got = cache.get(it->first);
          if (got != (it->second ? *it->second : kNotFound)) {
            faults[c].push_back("get " + it->first + " = " + got + ", last put " + it->second.value_or(kNotFound));
          }
        } else if (what < 9) {
          const std::string value = "c" + std::to_string(c) + " s" + std::to_string(seq);
          if (!kvtest::isStoredReply(cache.put(it->first, value), value)) faults[c].push_back("put failed");
          it->second = value;
        } else {
          cache.del(it->first);
          it->second = std::nullopt;
        }
      }
    });
  }
  constexpr int kRuns = 40;
  for (int run = 0; run < kRuns; ++run) {
    const CompactionOutcome outcome = compactOnline(store);
    EXPECT_TRUE(outcome.done) << outcome.error;
  }
  stop = true;
  for (auto& caller : callers) caller.join();
  for (int c = 0; c < kCallers; ++c) {
    EXPECT_TRUE(faults[c].empty()) << faults[c].size() << " faults, the first: " << faults[c].front();
  }

  // The files hold what the callers last did: the data directory's name is
  // on the last version made (the working directory is the first, gone).
  std::filesystem::current_path(data);
  FileService reloaded;
  ASSERT_TRUE(reloaded.getMetaData());
  for (const auto& mine : last) {
    for (const auto& [key, value] : mine) EXPECT_EQ(reloaded.getValue(key), value.value_or("")) << key;
  }
  EXPECT_EQ(reloaded.stats().liveKeys, cache.storeStats().liveKeys);
  EXPECT_EQ(reloaded.stats().liveRecordBytes, cache.storeStats().liveRecordBytes);
  // The lock is on the directory now under the name.
  DirectoryLock second(data);
  EXPECT_FALSE(second.held());
}

TEST(CompactionSettings, MissingKeysKeepTheirDefaultsAndValuesOutOfRangeAreRefused) {
  struct Case {
    std::map<std::string, int32_t> config;
    std::optional<std::pair<int32_t, int32_t>> settings;  // percent, megabytes; none: refused
  };
  const std::vector<Case> cases = {
      {{}, std::make_pair(0, 64)},
      {{{"COMPACT_PERCENT", 0}}, std::make_pair(0, 64)},
      {{{"COMPACT_PERCENT", 50}}, std::make_pair(50, 64)},
      {{{"COMPACT_MIN_MB", 0}}, std::make_pair(0, 0)},
      {{{"COMPACT_PERCENT", 100}, {"COMPACT_MIN_MB", 2048}}, std::make_pair(100, 2048)},
      {{{"COMPACT_PERCENT", 101}}, std::nullopt},
      {{{"COMPACT_PERCENT", -1}}, std::nullopt},
      {{{"COMPACT_MIN_MB", -1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto settings = CompactionSettings::from(c.config, why);
    ASSERT_EQ(settings.has_value(), c.settings.has_value()) << why;
    if (!settings) {
      EXPECT_NE(why.find(" must be "), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(settings->percent, c.settings->first);
    EXPECT_EQ(settings->minMegabytes, c.settings->second);
  }
}

TEST(CompactionSettings, ACompactionIsDueByTheShareReclaimableAndTheStoreSize) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    int32_t percent, minMegabytes;
    uint64_t shards, metadata, liveRecordBytes, liveKeys, lines;
    bool due;
  };
  const std::vector<Case> cases = {
      // Half the shards dead, lines one per key: 50% of shards, under half of the whole.
      {50, 0, 100 * kMiB, 10 * kMiB, 50 * kMiB, 1000, 1000, false},
      {45, 0, 100 * kMiB, 10 * kMiB, 50 * kMiB, 1000, 1000, true},
      // Ten lines per key: 90% of the metadata is dead too.
      {50, 0, 100 * kMiB, 100 * kMiB, 50 * kMiB, 1000, 10000, true},
      // Below the minimum size, or turned off.
      {50, 300, 100 * kMiB, 100 * kMiB, 10 * kMiB, 1000, 10000, false},
      {0, 0, 100 * kMiB, 100 * kMiB, 0, 0, 10000, false},
      // Nothing stored: nothing to do.
      {1, 0, 0, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    CompactionSettings settings{c.percent, c.minMegabytes};
    StoreStats stats;
    stats.liveRecordBytes = c.liveRecordBytes;
    stats.liveKeys = c.liveKeys;
    stats.metadataLines = c.lines;
    StoreFileBytes files{c.shards, c.metadata};
    EXPECT_EQ(compactionDue(settings, stats, files), c.due)
        << "percent " << c.percent << ", min " << c.minMegabytes << " MB, shards " << c.shards << ", metadata "
        << c.metadata << ", live bytes " << c.liveRecordBytes << ", reclaimable " << reclaimableBytes(stats, files);
  }
}

}  // namespace
