// The store's write path as a cache drives it: a group's syncs run holding
// only the writer's lead, never the store's lock; groups form whatever the
// number of threads; detached puts are answered exactly once; a version
// owns what it syncs; and once the store refuses changes nothing more is
// appended, and the health service says so.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SeamHook.h"
#include "KVStorage.h"
#include "TestSupport.h"
#include "base/MutexLock.h"
#include "base/TestHooks.h"
#include "compaction/OnlineCompaction.h"
#include "kvcache/LRUCache.h"
#include "service/HealthStatus.h"
#include "service/StoreHealth.h"
#include "store/durability/StoreSync.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 60s;  // for a state that comes at once but on a loaded machine

using Hook = kvtest::SeamHook;

// A barrier the hook of a seam waits at, the first time only, until opened.
class Held {
 public:
  bool holdOnce() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (entered_) return false;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return false;
  }
  bool awaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

class WritePath : public ::testing::Test {
 protected:
  void configure(SyncMode mode) {
    std::string why;
    ASSERT_TRUE(StoreSync::process().configure(mode, false, why)) << why;
  }
  void TearDown() override {
    StoreSync::process().onLatch(nullptr);
    std::string why;
    StoreSync::process().configure(SyncMode::No, false, why);
  }
  kvtest::ScratchDir dir_;
  kvtest::WorkingDir in_{dir_.path()};
  kvtest::CaptureStdout quiet_;
};

// Detached puts' answers, counted per call: the answer told and a reply
// returned at once both count.
struct Call {
  std::string key;
  std::string value;
  std::unique_ptr<PendingPut> pending;
  int answers = 0;  // guarded by Answers' mutex
  std::string reply;
  bool throwOnAnswer = false;
};

class Answers {
 public:
  static Answers& instance() {
    static Answers answers;
    return answers;
  }
  static void answer(void* context, std::string reply, const CacheOutcome&) {
    Call& call = *static_cast<Call*>(context);
    {
      std::lock_guard<std::mutex> lock(instance().mutex_);
      ++call.answers;
      call.reply = std::move(reply);
      ++instance().told_;
      instance().changed_.notify_all();
    }
    if (call.throwOnAnswer) throw std::bad_alloc();
  }
  void returned(Call& call, const std::optional<std::string>& reply) {
    if (!reply) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++call.answers;
    call.reply = *reply;
    ++told_;
    changed_.notify_all();
  }
  bool awaitTold(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return told_ >= count; });
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    told_ = 0;
  }
  std::mutex mutex_;

 private:
  std::condition_variable changed_;
  size_t told_ = 0;
};

std::vector<std::unique_ptr<Call>> makeCalls(size_t count) {
  std::vector<std::unique_ptr<Call>> calls;
  for (size_t i = 0; i < count; ++i) {
    auto call = std::make_unique<Call>();
    call->key = "k" + std::to_string(i);
    call->value = "v" + std::to_string(i);
    call->pending = std::make_unique<PendingPut>(call->key, call->value, &Answers::answer, call.get());
    calls.push_back(std::move(call));
  }
  return calls;
}

TEST_F(WritePath, ACacheHitIsAnsweredWhileAGroupsSyncIsHeld) {
  configure(SyncMode::Always);
  LRUCache cache(4);
  ASSERT_EQ(cache.put("hot", "cached"), "successfully addedcached");
  Held sync;
  Hook hook("group-sync", [&] { return sync.holdOnce(); });
  std::thread put([&] { EXPECT_EQ(cache.put("cold", "slow"), "successfully addedslow"); });
  ASSERT_TRUE(sync.awaitEntered()) << "the put never reached its sync";
  // The sync stays held until the hit has returned: a hit that waited for
  // it would never return.
  auto hit = std::async(std::launch::async, [&] {
    std::string value = cache.get("hot");
    return std::make_pair(value, Cache::lastOutcome().hit);
  });
  const bool answered = hit.wait_for(kPatience) == std::future_status::ready;
  sync.open();
  put.join();
  ASSERT_TRUE(answered) << "the hit waited for the sync";
  EXPECT_EQ(hit.get(), std::make_pair(std::string("cached"), true));
}

TEST_F(WritePath, OneThreadsDetachedPutsQueuedDuringASyncFormTheNextGroup) {
  configure(SyncMode::Always);
  Answers::instance().reset();
  constexpr size_t kQueued = 15;
  std::vector<std::unique_ptr<Call>> calls = makeCalls(1 + kQueued);
  {
    LRUCache cache(64);
    Held sync;
    Hook hook("group-sync", [&] { return sync.holdOnce(); });
    // One thread, as one worker: its first put's group syncs while it goes
    // on taking puts.
    Answers::instance().returned(*calls[0], cache.startPut(*calls[0]->pending));
    ASSERT_TRUE(sync.awaitEntered()) << "the first put never reached its sync";
    for (size_t i = 1; i <= kQueued; ++i) {
      Answers::instance().returned(*calls[i], cache.startPut(*calls[i]->pending));
    }
    sync.open();
    ASSERT_TRUE(Answers::instance().awaitTold(calls.size())) << "some put was never answered";
  }
  for (const auto& call : calls) {
    EXPECT_EQ(call->answers, 1) << call->key;
    EXPECT_EQ(call->reply, "successfully added" + call->value) << call->key;
  }
  const StoreSync::Figures figures = StoreSync::process().figures();
  EXPECT_EQ(figures.changes, calls.size());
  EXPECT_EQ(figures.commits, 2u) << "the puts queued during the first sync did not form one group";
}

TEST_F(WritePath, DetachedPutsAreAnsweredExactlyOnceWhenAnAnswerThrows) {
  configure(SyncMode::Always);
  Answers::instance().reset();
  std::vector<std::unique_ptr<Call>> calls = makeCalls(4);
  calls[0]->throwOnAnswer = true;
  calls[2]->throwOnAnswer = true;
  {
    LRUCache cache(64);
    Held sync;
    Hook hook("group-sync", [&] { return sync.holdOnce(); });
    Answers::instance().returned(*calls[0], cache.startPut(*calls[0]->pending));
    ASSERT_TRUE(sync.awaitEntered());
    for (size_t i = 1; i < calls.size(); ++i) {
      Answers::instance().returned(*calls[i], cache.startPut(*calls[i]->pending));
    }
    sync.open();
    ASSERT_TRUE(Answers::instance().awaitTold(calls.size())) << "some put was never answered";
    // Anything answered twice would have come by now, with the groups done.
    EXPECT_EQ(cache.put("after", "x"), "successfully addedx");
  }
  for (const auto& call : calls) {
    EXPECT_EQ(call->answers, 1) << call->key << " answered \"" << call->reply << "\"";
    EXPECT_EQ(call->reply, "successfully added" + call->value) << call->key;
  }
}

TEST_F(WritePath, ALatchSetWhileAGroupSyncsFailsTheGroup) {
  configure(SyncMode::Always);
  LRUCache cache(4);
  ASSERT_EQ(cache.put("a", "old"), "successfully addedold");
  const std::string metadata = kvtest::readFile(kMetadataPath);
  // Another sync fails beside this group's: its own syncs succeed, but the
  // kernel may have dropped pages they covered.
  bool once = true;
  Hook hook("group-sync", [&] {
    if (std::exchange(once, false)) StoreSync::process().fail("cannot sync 7.txt: Input/output error");
    return false;
  });
  EXPECT_EQ(cache.put("a", "new"), "write failed for key:a");
  EXPECT_EQ(kvtest::readFile(kMetadataPath), metadata) << "the failed group left lines";
  EXPECT_EQ(cache.get("a"), "old");
}

TEST_F(WritePath, WhileLatchedRefusedPutsAndGetMissesAppendNothing) {
  for (const SyncMode mode : {SyncMode::No, SyncMode::EverySecond, SyncMode::Always}) {
    SCOPED_TRACE(std::string("SYNC ") + syncModeName(mode));
    kvtest::ScratchDir scratch;
    kvtest::WorkingDir in(scratch.path());
    configure(mode);
    LRUCache cache(1);
    ASSERT_EQ(cache.put("a", "old"), "successfully addedold");
    ASSERT_EQ(cache.put("b", "other"), "successfully addedother");  // "a" out of the cache
    StoreSync::process().fail("cannot sync 1.txt: Input/output error");
    auto sizes = [&] {
      std::map<std::string, uintmax_t> bytes;
      for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
        bytes[entry.path().filename().string()] = entry.file_size();
      }
      return bytes;
    };
    const auto before = sizes();
    EXPECT_EQ(cache.put("a", "new"), "write failed for key:a");
    EXPECT_EQ(cache.put("c", "new"), "write failed for key:c");
    EXPECT_EQ(cache.get("a"), "old") << "a stored value is still answered";
    EXPECT_EQ(sizes(), before) << "a refused change appended to the files";
  }
}

TEST_F(WritePath, AGroupTakenBackAfterItsSyncHasTheCutSyncedToo) {
  configure(SyncMode::Always);
  LRUCache cache(4);
  ASSERT_EQ(cache.put("a", "one"), "successfully addedone");  // the names are durable
  uint64_t syncs = StoreSync::process().figures().syncs;
  ASSERT_EQ(cache.put("a", "two"), "update successfully!!:valuetwo");
  const uint64_t perPut = StoreSync::process().figures().syncs - syncs;
  const std::string metadata = kvtest::readFile(kMetadataPath);
  syncs = StoreSync::process().figures().syncs;
  {
    // The index runs out of memory once the group's lines are written and
    // synced: they are taken back, and the cut must reach the disk too.
    Hook oom("index-set", [] { return true; });
    EXPECT_EQ(cache.put("a", "three"), "write failed for key:a");
  }
  EXPECT_EQ(kvtest::readFile(kMetadataPath), metadata);
  // The cut-back's syncs: metadata.txt's and the records' checksums'.
  EXPECT_EQ(StoreSync::process().figures().syncs - syncs, perPut + 2) << "the cut-back was not synced";
  EXPECT_TRUE(StoreSync::process().mayChange());
  EXPECT_EQ(cache.get("a"), "two");
}

// The packaged settings (SYNC everysec with online compaction): a round
// that took its notes just before a compaction swapped the store and
// removed the old directory must not find the files gone.
TEST_F(WritePath, AnEverysecRoundAcrossACompactionNeitherFailsNorLatches) {
  const std::string data = dir_.make("store/data");
  std::filesystem::create_directories(data);
  kvtest::WorkingDir cwd(data);
  configure(SyncMode::EverySecond);
  LRUCache cache(4);
  ASSERT_EQ(cache.put("k", "v1"), "successfully addedv1");
  ASSERT_EQ(cache.put("k", "v2"), "update successfully!!:valuev2");
  bool once = true;
  Hook compact("round-taken", [&] {
    if (!std::exchange(once, false)) return false;
    const CompactionOutcome outcome = compactOnline(ServingStore{cache.store});
    EXPECT_TRUE(outcome.done) << outcome.error;
    return false;
  });
  EXPECT_TRUE(StoreSync::process().syncRound()) << StoreSync::process().latchCause();
  EXPECT_TRUE(StoreSync::process().mayChange()) << StoreSync::process().latchCause();
  EXPECT_EQ(cache.put("k", "v3"), "update successfully!!:valuev3");
  EXPECT_TRUE(StoreSync::process().syncRound()) << StoreSync::process().latchCause();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/store/.data.compacting"))
      << "the old version's directory outlived the round's pin";
}

TEST_F(WritePath, TheHealthServiceAnswersNotServingOnceTheStoreRefusesChanges) {
  configure(SyncMode::Always);
  HealthStatus statuses;
  statuses.set("", grpc::health::v1::HealthCheckResponse::SERVING);
  statuses.set("zelvor.Zelvor", grpc::health::v1::HealthCheckResponse::SERVING);
  followStoreLatch(statuses, "zelvor.Zelvor");
  EXPECT_EQ(statuses.status(""), grpc::health::v1::HealthCheckResponse::SERVING);
  StoreSync::process().fail("cannot sync metadata.txt: Input/output error");
  EXPECT_EQ(statuses.status(""), grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(statuses.status("zelvor.Zelvor"), grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  EXPECT_TRUE(StoreSync::process().figures().refusing);
}

}  // namespace

namespace {

// A compaction whose exchange could not be flushed: either store may be
// the data directory after a crash, so neither is removed; the compaction
// fails, and the store refuses changes as after a failed sync.
TEST_F(WritePath, ASwapWhoseFlushFailsFailsTheCompactionLatchesAndRemovesNoStore) {
  const std::string data = dir_.make("store/data");
  std::filesystem::create_directories(data);
  kvtest::WorkingDir cwd(data);
  configure(SyncMode::No);
  LRUCache cache(4);
  ASSERT_EQ(cache.put("k", "v1"), "successfully addedv1");
  CompactionOutcome outcome;
  {
    Hook flush("swap-flush", [] { return true; });
    outcome = compactOnline(ServingStore{cache.store});
  }
  EXPECT_FALSE(outcome.done);
  EXPECT_NE(outcome.error.find("cannot flush"), std::string::npos) << outcome.error;
  EXPECT_FALSE(StoreSync::process().mayChange());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/store/.data.compacting/metadata.txt"))
      << "the old store was removed";
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/store/data/metadata.txt")) << "the new store was removed";
  EXPECT_EQ(cache.get("k"), "v1");
  EXPECT_EQ(cache.put("k", "v2"), "write failed for key:k");
}

}  // namespace

namespace {

// A group's lines are written before the store's lock is taken again to
// apply them, and may still be taken back: a compaction's reader of
// metadata.txt, bounded by the applied length, never takes them.
TEST_F(WritePath, LinesInFlightLiePastTheAppliedLengthAndAreTakenBackWhenTheGroupFails) {
  configure(SyncMode::Always);
  LRUCache cache(4);
  ASSERT_EQ(cache.put("a", "old"), "successfully addedold");
  const std::string metadata = kvtest::readFile(kMetadataPath);
  uint64_t applied = 0;
  size_t inFile = 0;
  bool once = true;
  Hook hook("group-sync", [&] {
    if (!std::exchange(once, false)) return false;
    {
      MutexLock lock(cache.store.mutex);
      std::string why;
      EXPECT_TRUE(cache.store.appliedLogLength(cache.store.current(), applied, why)) << why;
    }
    inFile = kvtest::readFile(kMetadataPath).size();
    StoreSync::process().fail("cannot sync 3.txt: Input/output error");  // the group fails
    return false;
  });
  EXPECT_EQ(cache.put("a", "new"), "write failed for key:a");
  EXPECT_GT(inFile, metadata.size()) << "the group's lines were not written before its sync";
  EXPECT_EQ(applied, metadata.size()) << "the applied length took in lines in flight";
  EXPECT_EQ(kvtest::readFile(kMetadataPath), metadata) << "the failed group's lines stayed";
}

}  // namespace
