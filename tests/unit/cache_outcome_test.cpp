// What each cache operation tells its caller beside its reply: the kind of
// reply and whether it hit, missed or evicted, for both policies, over real
// files, failed writes and reads included.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "TestSupport.h"
#include "kvcache/LRUCache.h"

namespace fs = std::filesystem;

namespace {

const char* nameOf(ReplyKind kind) {
  static const char* const names[] = {"Found",   "NotFound", "Stored",      "Updated",
                                      "Deleted", "Refused",  "WriteFailed", "ReadFailed"};
  return names[static_cast<size_t>(kind)];
}

}  // namespace

// Found by argument-dependent lookup, so in the namespace of the types.
void PrintTo(ReplyKind kind, std::ostream* out) { *out << nameOf(kind); }
std::ostream& operator<<(std::ostream& out, const CacheOutcome& o) {
  return out << nameOf(o.reply) << (o.hit ? " hit" : "") << (o.miss ? " miss" : "") << (o.evicted ? " evicted" : "");
}

namespace {

enum class Policy { LRU, LFU };
enum class Op { Get, Put, Del };
// What stands broken while one step runs.
enum class Broken { Nothing, Metadata, ShardOfKey };

std::unique_ptr<Cache> makeCache(Policy p, int32_t capacity) {
  if (p == Policy::LRU) return std::make_unique<LRUCache>(capacity);
  return std::make_unique<LFUCache>(capacity);
}

std::string run(Cache& cache, Op op, const std::string& key, const std::string& value) {
  switch (op) {
    case Op::Get:
      return cache.get(key);
    case Op::Put:
      return cache.put(key, value);
    case Op::Del:
      return cache.del(key);
  }
  return {};
}

struct Step {
  Op op;
  std::string key;
  std::string value;
  Broken broken;
  ReplyKind reply;
  bool hit;
  bool miss;
  bool evicted;
};

TEST(CacheOutcome, EachOperationTellsItsReplyKindAndCacheEvents) {
  const std::string tooLong(FileService::kMaxKeyBytes + 1, 'k');
  // Before the steps: "s", "t" and "u" stored by an earlier cache, so held only
  // by storage; the cache holds 2.
  const std::vector<Step> steps = {
      {Op::Put, "k1", "v1", Broken::Nothing, ReplyKind::Stored, false, false, false},
      {Op::Put, "k2", "v2", Broken::Nothing, ReplyKind::Stored, false, false, false},
      {Op::Put, "k1", "w1", Broken::Nothing, ReplyKind::Updated, false, false, false},
      {Op::Get, "k1", "", Broken::Nothing, ReplyKind::Found, true, false, false},
      // A key held only by storage is updated, not stored anew; k2 goes.
      {Op::Put, "s", "new", Broken::Nothing, ReplyKind::Updated, false, false, true},
      {Op::Get, "k2", "", Broken::Nothing, ReplyKind::Found, false, true, true},
      {Op::Get, "never", "", Broken::Nothing, ReplyKind::NotFound, false, true, false},
      {Op::Del, "k2", "", Broken::Nothing, ReplyKind::Deleted, false, false, false},
      {Op::Del, "k2", "", Broken::Nothing, ReplyKind::NotFound, false, false, false},
      {Op::Get, "k2", "", Broken::Nothing, ReplyKind::NotFound, false, true, false},
      // A deleted key stored again is stored anew.
      {Op::Put, "k2", "back", Broken::Nothing, ReplyKind::Stored, false, false, false},
      {Op::Put, tooLong, "v", Broken::Nothing, ReplyKind::Refused, false, false, false},
      {Op::Put, "x", "v", Broken::Metadata, ReplyKind::WriteFailed, false, false, false},
      {Op::Del, "k1", "", Broken::Metadata, ReplyKind::WriteFailed, false, false, false},
      // The value read is answered even when storing it again fails.
      {Op::Get, "t", "", Broken::Metadata, ReplyKind::Found, false, true, false},
      {Op::Get, "u", "", Broken::ShardOfKey, ReplyKind::ReadFailed, false, true, false},
  };
  for (Policy policy : {Policy::LRU, Policy::LFU}) {
    kvtest::ScratchDir dir;
    kvtest::WorkingDir into(dir.path());
    {
      kvtest::CaptureStdout quiet;
      auto earlier = makeCache(Policy::LRU, 1);
      ASSERT_EQ(earlier->put("s", "stored"), "successfully addedstored");
      ASSERT_EQ(earlier->put("t", "stored"), "successfully addedstored");
      ASSERT_EQ(earlier->put("u", "stored"), "successfully addedstored");
    }
    auto cache = makeCache(policy, 2);
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      const char* opName[] = {"GET", "PUT", "DEL"};
      SCOPED_TRACE(std::string(policy == Policy::LRU ? "LRU" : "LFU") + ", step " + std::to_string(i + 1) + ": " +
                   opName[static_cast<int>(s.op)] + " " + s.key.substr(0, 12) + " " + s.value);
      std::unique_ptr<kvtest::DirectoryInPlace> broken;
      if (s.broken == Broken::Metadata) broken = std::make_unique<kvtest::DirectoryInPlace>(kMetadataPath);
      if (s.broken == Broken::ShardOfKey) broken = std::make_unique<kvtest::DirectoryInPlace>(FileService().getFilePath(s.key));
      {
        kvtest::CaptureStdout quiet;
        run(*cache, s.op, s.key, s.value);
      }
      const CacheOutcome& got = Cache::lastOutcome();
      EXPECT_EQ(got.reply, s.reply) << got;
      EXPECT_EQ(got.hit, s.hit) << got;
      EXPECT_EQ(got.miss, s.miss) << got;
      EXPECT_EQ(got.evicted, s.evicted) << got;
    }
  }
}

TEST(CacheOutcome, IsEachThreadsOwn) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir into(dir.path());
  kvtest::CaptureStdout quiet;
  LRUCache cache(4);
  cache.put("k", "v");
  ASSERT_EQ(Cache::lastOutcome().reply, ReplyKind::Stored);
  std::thread other([&cache] {
    cache.get("missing");
    EXPECT_EQ(Cache::lastOutcome().reply, ReplyKind::NotFound);
  });
  other.join();
  EXPECT_EQ(Cache::lastOutcome().reply, ReplyKind::Stored) << "another thread's get left this thread's outcome";
}

// Concurrent puts are committed in groups, one thread committing the puts
// of others: each thread must still learn its own put's kind and eviction.
// Every thread stores keys of its own, new ones first and then the same
// ones again, into a cache smaller than all of them, so that groups form
// and evict.
TEST(CacheOutcome, StaysEachThreadsOwnWhenPutsAreCommittedTogether) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir into(dir.path());
  kvtest::CaptureStdout quiet;
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  constexpr int32_t kCapacity = 16;
  for (Policy policy : {Policy::LRU, Policy::LFU}) {
    // Each policy starts from an empty store.
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    std::unique_ptr<Cache> cache = makeCache(policy, kCapacity);
    std::vector<std::vector<std::string>> faults(kThreads);
    std::vector<int> evictions(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 2; ++round) {
          const ReplyKind expected = round == 0 ? ReplyKind::Stored : ReplyKind::Updated;
          for (int i = 0; i < kKeys; ++i) {
            const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
            cache->put(key, "v" + std::to_string(round));
            const CacheOutcome got = Cache::lastOutcome();
            if (got.reply != expected) {
              faults[t].push_back("round " + std::to_string(round) + " put of " + key + ": " + nameOf(got.reply));
            }
            if (got.evicted) ++evictions[t];
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    int evicted = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (!faults[t].empty()) {
        ADD_FAILURE() << "policy " << (policy == Policy::LRU ? "LRU" : "LFU") << ", thread " << t << ": "
                      << faults[t].size() << " wrong kinds, first: " << faults[t].front();
      }
      evicted += evictions[t];
    }
    // Each put of a key that is not cached evicts once the cache is full; a
    // put of a cached key evicts nothing. At least every first-round put
    // after the first kCapacity does.
    EXPECT_GE(evicted, kThreads * kKeys - kCapacity) << "evictions told to the threads";
  }
}

}  // namespace
