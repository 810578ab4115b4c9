// Several threads on one cache of each policy, on overlapping keys: the
// cache's invariants hold afterwards, every read is a value once put for that
// key, and storage agrees with what stays cached.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "kvcache/LRUCache.h"

namespace {

constexpr int kThreads = 8;
constexpr int kOpsPerThread = 300;  // 2400 operations per policy in all
constexpr int kKeys = 12;
constexpr int32_t kCapacity = 5;

enum class Policy { LRU, LFU };

void PrintTo(Policy p, std::ostream* os) { *os << (p == Policy::LRU ? "LRU" : "LFU"); }

std::unique_ptr<Cache> makeCache(Policy p, int32_t capacity) {
  if (p == Policy::LRU) return std::make_unique<LRUCache>(capacity);
  return std::make_unique<LFUCache>(capacity);
}

// What one thread did, checked once all threads are joined.
struct Record {
  std::vector<std::pair<std::string, std::string>> puts;   // key, value
  std::vector<std::pair<std::string, std::string>> reads;  // key, reply
  std::vector<std::string> badReplies;                     // put or del replies of no known form
};

class CacheConcurrencyTest : public ::testing::TestWithParam<Policy> {
 protected:
  kvtest::ScratchDir scratch_;
  kvtest::WorkingDir cwd_{scratch_.path()};
};

TEST_P(CacheConcurrencyTest, OverlappingPutsGetsAndDeletesKeepTheCacheWhole) {
  const Policy policy = GetParam();
  const std::set<std::string> delPrefixes =
      policy == Policy::LRU
          ? std::set<std::string>{"successfully deleted for key: ", "successfully deleted"}
          : std::set<std::string>{"successfully deleted: "};

  std::string log;
  std::vector<Record> records(kThreads);
  auto cache = makeCache(policy, kCapacity);
  {
    // The log is written under the cache's mutex only, so one capture may
    // take it from all threads.
    kvtest::CaptureStdout capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(1000 + t);
        std::uniform_int_distribution<int> pickKey(0, kKeys - 1);
        std::uniform_int_distribution<int> pickOp(0, 99);
        Record& rec = records[t];
        for (int i = 0; i < kOpsPerThread; ++i) {
          const std::string key = "key" + std::to_string(pickKey(random));
          const int op = pickOp(random);
          if (op < 45) {
            // The value names its key, so a value read under another key shows.
            const std::string value = key + "#" + std::to_string(t) + "#" + std::to_string(i);
            rec.puts.emplace_back(key, value);
            const std::string reply = cache->put(key, value);
            if (!kvtest::isStoredReply(reply, value)) rec.badReplies.push_back("put " + key + ": " + reply);
          } else if (op < 85) {
            rec.reads.emplace_back(key, cache->get(key));
          } else {
            const std::string reply = cache->del(key);
            bool known = reply == "key not found";
            for (const std::string& prefix : delPrefixes) known = known || reply == prefix + key;
            if (!known) rec.badReplies.push_back("del " + key + ": " + reply);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    log = capture.text();
  }

  std::map<std::string, std::set<std::string>> putValues;
  for (const Record& rec : records) {
    for (const auto& [key, value] : rec.puts) putValues[key].insert(value);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& bad : records[t].badReplies) ADD_FAILURE() << "thread " << t << ", " << bad;
    for (const auto& [key, reply] : records[t].reads) {
      if (reply == "key not found") continue;
      EXPECT_EQ(putValues[key].count(reply), 1u) << "thread " << t << " read for " << key << ": " << reply;
    }
  }

  // The cache: size within capacity, map and list over the same keys.
  EXPECT_LE(cache->size, cache->capacity);
  std::set<std::string> listKeys;
  int listLength = 0;
  for (Node* n = cache->list->first(); n != nullptr && listLength <= kKeys; n = n->next, ++listLength) {
    if (n->next != nullptr) {
      EXPECT_EQ(n->next->prev, n) << "after " << n->key;
    } else {
      EXPECT_EQ(n, cache->list->last());
    }
    listKeys.insert(n->key);
    auto it = cache->cacheHashMap.find(n->key);
    ASSERT_NE(it, cache->cacheHashMap.end()) << n->key << " listed but not mapped";
    EXPECT_EQ(it->second, n) << n->key;
  }
  EXPECT_EQ(listLength, cache->size);
  EXPECT_EQ(static_cast<int>(listKeys.size()), listLength) << "a key listed twice";
  EXPECT_EQ(cache->cacheHashMap.size(), listKeys.size());

  // Every cached value is the one storage holds last for its key.
  auto fresh = makeCache(policy, kKeys);
  kvtest::CaptureStdout quiet;
  for (Node* n = cache->list->first(); n != nullptr; n = n->next) {
    EXPECT_EQ(fresh->get(n->key), n->value) << "storage and cache differ for " << n->key;
  }

  // Every log line arrived whole.
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const bool coloured = line.rfind("\x1b[37mthread:", 0) == 0 || line.rfind("\x1b[31mthread:", 0) == 0;
    const bool reset = line.size() >= 4 && line.compare(line.size() - 4, 4, "\x1b[0m") == 0;
    if (!coloured || !reset) {
      ADD_FAILURE() << "torn log line " << count << ": " << line;
      break;
    }
  }
  EXPECT_GT(count, 0);
}

INSTANTIATE_TEST_SUITE_P(BothPolicies, CacheConcurrencyTest, ::testing::Values(Policy::LRU, Policy::LFU),
                         [](const ::testing::TestParamInfo<Policy>& info) {
                           return info.param == Policy::LRU ? std::string("LRU") : std::string("LFU");
                         });

}  // namespace
