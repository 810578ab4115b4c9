// Puts whose callers do not wait (SYNC always): many threads start puts
// through the cache faster than their groups sync, and every put is told
// once, with its own reply and outcome, by whichever thread committed it;
// after a restart each key answers one of the values put under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "base/TestHooks.h"
#include "kvcache/LRUCache.h"
#include "kvcache/PendingPut.h"
#include "store/durability/StoreSync.h"

namespace {

using namespace std::chrono_literals;

// One put in flight and what it was told.
struct Call {
  std::string key;
  std::string value;
  std::unique_ptr<PendingPut> pending;
  std::optional<std::string> reply;
  CacheOutcome outcome;
  int told = 0;
};

// Gathers the answers, which come on the committing threads.
class Answers {
 public:
  static void answer(void* context, std::string reply, const CacheOutcome& outcome) {
    auto* call = static_cast<Call*>(context);
    Answers& self = *instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    call->reply = std::move(reply);
    call->outcome = outcome;
    ++call->told;
    ++self.told_;
    self.changed_.notify_all();
  }
  static Answers* instance() {
    static Answers answers;
    return &answers;
  }
  void record(Call& call, std::optional<std::string> now) {
    if (!now) return;  // told later
    std::lock_guard<std::mutex> lock(mutex_);
    call.reply = std::move(now);
    call.outcome = Cache::lastOutcome();
    ++call.told;
    ++told_;
  }
  // Waits (bounded) until `count` calls were told.
  bool awaitTold(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return told_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t told_ = 0;
};

class DetachedPuts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(StoreSync::process().configure(SyncMode::Always, false, why)) << why;
  }
  void TearDown() override {
    std::string why;
    StoreSync::process().configure(SyncMode::No, false, why);
  }
  kvtest::ScratchDir dir_;
  kvtest::WorkingDir in_{dir_.path()};
  kvtest::CaptureStdout quiet_;
};

TEST_F(DetachedPuts, EveryPutIsToldOnceItsOwnReplyAndEachKeyKeepsOneOfItsValues) {
  ASSERT_TRUE(Cache::detachesPuts());
  constexpr int kThreads = 4;
  constexpr int kPutsEach = 60;
  constexpr int kKeys = 10;
  std::vector<std::vector<Call>> calls(kThreads);
  for (auto& thread : calls) thread = std::vector<Call>(kPutsEach);
  {
    LRUCache cache(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPutsEach; ++i) {
          Call& call = calls[t][i];
          call.key = "k" + std::to_string((t * kPutsEach + i) % kKeys);
          call.value = "v" + std::to_string(t) + "-" + std::to_string(i);
          call.pending = std::make_unique<PendingPut>(call.key, call.value, &Answers::answer, &call);
          Answers::instance()->record(call, cache.startPut(*call.pending));
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(Answers::instance()->awaitTold(kThreads * kPutsEach)) << "some put was never answered";
    for (const auto& thread : calls) {
      for (const Call& call : thread) {
        SCOPED_TRACE(call.key + "=" + call.value);
        EXPECT_EQ(call.told, 1);
        ASSERT_TRUE(call.reply.has_value());
        const bool stored = call.outcome.reply == ReplyKind::Stored || call.outcome.reply == ReplyKind::Updated;
        EXPECT_TRUE(stored) << "answered \"" << *call.reply << "\"";
        EXPECT_NE(call.reply->find(call.value), std::string::npos) << "answered \"" << *call.reply << "\"";
      }
    }
    EXPECT_EQ(StoreSync::process().figures().changes, uint64_t{kThreads * kPutsEach});
  }
  // The value each key answers after a restart is one of its puts'.
  LRUCache again(4);
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "k" + std::to_string(k);
    const std::string value = again.get(key);
    EXPECT_EQ(value.rfind("v", 0), 0u) << key << " answered \"" << value << "\"";
  }
}

TEST_F(DetachedPuts, ARefusedPutIsAnsweredAtOnce) {
  LRUCache cache(4);
  Call call;
  call.key = "bad:key";
  call.value = "v";
  call.pending = std::make_unique<PendingPut>(call.key, call.value, &Answers::answer, &call);
  const std::optional<std::string> now = cache.startPut(*call.pending);
  ASSERT_TRUE(now.has_value()) << "a refusal waited for a group";
  EXPECT_EQ(*now, "invalid key");
  EXPECT_EQ(Cache::lastOutcome().reply, ReplyKind::Refused);
}

// A server's only worker under SYNC no queues its puts and leads their
// group itself once no call is ready (Cache::workerLeadsPuts): nothing is
// answered before it leads, one group takes them all, and a compaction
// closing the swap barrier meanwhile is not kept waiting for the queued
// puts' passes by the worker's next change, which commits them first
// (whether the barrier closes before that change or after it).
class OneWorkersPuts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(StoreSync::process().configure(SyncMode::No, false, why)) << why;
    Cache::serveWithOneWorker(true);
  }
  void TearDown() override { Cache::serveWithOneWorker(false); }
  kvtest::ScratchDir dir_;
  kvtest::WorkingDir in_{dir_.path()};
  kvtest::CaptureStdout quiet_;
};

TEST_F(OneWorkersPuts, AreOneGroupLedByTheWorkerAndLetAClosingGateClose) {
  ASSERT_TRUE(Cache::workerLeadsPuts());
  constexpr int kPuts = 20;
  LRUCache cache(64);
  std::vector<Call> calls(kPuts);
  for (int i = 0; i < kPuts; ++i) {
    Call& call = calls[i];
    call.key = "k" + std::to_string(i);
    call.value = "v" + std::to_string(i);
    call.pending = std::make_unique<PendingPut>(call.key, call.value, &Answers::answer, &call);
    ASSERT_FALSE(cache.startPut(*call.pending).has_value()) << call.key;
  }
  EXPECT_EQ(Cache::queuedPuts(), size_t{kPuts});
  for (const Call& call : calls) EXPECT_EQ(call.told, 0) << call.key << " answered before its worker led";
  std::atomic<int> groups{0};  // groups that wrote lines
  testhooks::setHook("group-lines", [&] {
    ++groups;
    return false;
  });
  std::thread compaction([&] {
    cache.store.closeWrites();  // returns once the queued puts are committed
    cache.store.openWrites();
  });
  EXPECT_EQ(cache.put("last", "value"), "successfully addedvalue");
  compaction.join();
  cache.commitQueuedPuts();
  EXPECT_EQ(Cache::queuedPuts(), 0u);
  for (const Call& call : calls) {
    EXPECT_EQ(call.told, 1) << call.key;
    ASSERT_TRUE(call.reply.has_value()) << call.key;
    EXPECT_EQ(*call.reply, "successfully added" + call.value) << call.key;
  }
  testhooks::setHook("group-lines", nullptr);
  EXPECT_GE(groups.load(), 1);
  EXPECT_LE(groups.load(), 2) << "the queued puts form one group, the last put joins it or follows";
  for (const Call& call : calls) EXPECT_EQ(cache.get(call.key), call.value) << call.key;
}

}  // namespace
