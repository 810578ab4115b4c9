// The store's write protocol as a cache drives it: puts committed as one
// group, a group that fails whole, a metadata file that cannot be cut back
// after a failed write, and a get that misses while a compaction swaps the
// store's version under it.
//
// Groups are formed deterministically: a first put leads a group of its
// own and is held inside its commit (the index-set seam, under the store's
// lock) while the puts of the group queue behind it one by one; released,
// the first of those leads them all as one group.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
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

namespace {

using namespace std::chrono_literals;
using Pair = std::pair<std::string, std::string>;
using kvtest::readFile;

constexpr auto kPatience = 60s;  // for a state that comes at once but on a loaded machine

struct Answer {
  std::string reply;
  ReplyKind kind = ReplyKind::NotFound;
};

using Hook = kvtest::SeamHook;

// Puts `lead` alone, then `group` as one group behind it. `atIndex(n)` is
// asked as the index is about to take the group's n-th record (from 1): true
// makes it run out of memory there. The answers of the group's puts, in order.
std::vector<Answer> putAsOneGroup(Cache& cache, const Pair& lead, const std::vector<Pair>& group,
                                  const std::function<bool(int)>& atIndex, bool reachesIndex = true) {
  std::mutex mutex;
  std::condition_variable changed;
  bool leaderInside = false, released = false;
  int calls = 0;
  Hook hook("index-set", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    const int call = ++calls;
    if (call > 1) return atIndex(call - 1);
    leaderInside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return false;
  });
  std::string leadReply;
  std::thread leader([&] { leadReply = cache.put(lead.first, lead.second); });
  std::vector<Answer> answers(group.size());
  std::vector<std::thread> puts;
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return leaderInside; })) << "the leading put never committed";
  }
  for (size_t i = 0; i < group.size(); ++i) {
    puts.emplace_back([&, i] {
      answers[i].reply = cache.put(group[i].first, group[i].second);
      answers[i].kind = Cache::lastOutcome().reply;
    });
    // In order: each queues before the next starts.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (cache.store.waitingPuts() < i + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(cache.store.waitingPuts(), i + 1) << "put " << i << " of the group never queued";
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  leader.join();
  for (std::thread& put : puts) put.join();
  EXPECT_EQ(leadReply, "successfully added" + lead.second);
  // All of the group queued while the leader held the lock: the next
  // leader took them together.
  if (reachesIndex) {
    EXPECT_GE(calls, 2) << "the group never reached the index";
  }
  return answers;
}

std::optional<IndexRecord> indexed(Cache& cache, const std::string& key) {
  MutexLock lock(cache.store.mutex);
  return cache.store.current().index.find(key);
}

std::string restartedValue(const std::string& key) {
  FileService restarted;
  EXPECT_TRUE(restarted.getMetaData());
  return restarted.getValue(key);
}

TEST(StoreGroupCommit, TwoPutsOfOneKeyInOneGroupBothAnswerAndTheLastStands) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  kvtest::CaptureStdout quiet;
  LRUCache cache(4);
  const std::vector<Answer> answers =
      putAsOneGroup(cache, {"lead", "l"}, {{"k", "one"}, {"k", "two"}}, [](int) { return false; });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].reply, "successfully addedone");
  EXPECT_EQ(answers[0].kind, ReplyKind::Stored);
  EXPECT_EQ(answers[1].reply, "update successfully!!:valuetwo");
  EXPECT_EQ(answers[1].kind, ReplyKind::Updated);
  // Both lines, in the group's order: the last one of the key stands.
  const std::string metadata = readFile(kMetadataPath);
  EXPECT_EQ(metadata.substr(metadata.size() - 16), "k:3:1:0\nk:3:5:0\n") << metadata;
  EXPECT_EQ(indexed(cache, "k")->offset, 5u);
  EXPECT_EQ(cache.get("k"), "two");
  EXPECT_TRUE(Cache::lastOutcome().hit);
  EXPECT_EQ(restartedValue("k"), "two");
}

TEST(StoreGroupCommit, AGroupThatFailsAnswersWriteFailedForEveryPutAndChangesNothing) {
  struct Case {
    const char* what;
    int outOfMemoryAt;  // the group's record at which the index runs out of memory; 0: none
    bool metadataBroken;
  };
  const Case cases[] = {
      {"metadata.txt a directory", 0, true},
      {"index out of memory at the first record", 1, false},
      {"index out of memory at the second record", 2, false},
      {"index out of memory at the last record", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::ScratchDir dir;
    kvtest::WorkingDir cwd(dir.path());
    std::string log;
    {
      kvtest::CaptureStdout captured;
      LRUCache cache(4);
      ASSERT_EQ(cache.put("k1", "old"), "successfully addedold");
      const std::optional<IndexRecord> k1Before = indexed(cache, "k1");
      std::optional<kvtest::DirectoryInPlace> broken;
      // The group's lines are written before the index takes its records:
      // the file is broken as the group (the second to write) writes.
      int writes = 0;
      Hook lines("group-lines", [&] {
        if (++writes == 2 && c.metadataBroken) broken.emplace(kMetadataPath);
        return false;
      });
      const std::vector<Answer> answers = putAsOneGroup(
          cache, {"lead", "l"}, {{"k1", "new1"}, {"k2", "new2"}, {"k1", "new3"}},
          [&](int record) { return record == c.outOfMemoryAt; }, !c.metadataBroken);
      const std::string metadataAfter = c.metadataBroken ? "" : readFile(kMetadataPath);
      broken.reset();
      ASSERT_EQ(answers.size(), 3u);
      EXPECT_EQ(answers[0].reply, "write failed for key:k1");
      EXPECT_EQ(answers[1].reply, "write failed for key:k2");
      EXPECT_EQ(answers[2].reply, "write failed for key:k1");
      for (const Answer& a : answers) EXPECT_EQ(a.kind, ReplyKind::WriteFailed) << a.reply;
      // Nothing of the group: not in the file, the index or the cache.
      EXPECT_EQ(readFile(kMetadataPath), "k1:3:2:0\nlead:1:4:0\n");
      if (!c.metadataBroken) {
        EXPECT_EQ(metadataAfter, readFile(kMetadataPath));
      }
      ASSERT_TRUE(indexed(cache, "k1"));
      EXPECT_EQ(indexed(cache, "k1")->offset, k1Before->offset);
      EXPECT_FALSE(indexed(cache, "k2"));
      EXPECT_EQ(cache.get("k1"), "old");
      EXPECT_TRUE(Cache::lastOutcome().hit) << "the cached entry was dropped";
      EXPECT_EQ(cache.get("k2"), "key not found");
      EXPECT_EQ(restartedValue("k1"), "old");
      EXPECT_EQ(restartedValue("k2"), "");
      // The store takes the same puts once the cause is gone.
      EXPECT_EQ(cache.put("k2", "again"), "successfully addedagain");
      log = captured.text();
    }
    EXPECT_NE(log.find("LRUCache | write failed for key:k2"), std::string::npos) << log;
  }
}

TEST(MetadataLogCutBack, LinesOfAFailedWriteThatCannotBeCutNeverComeBack) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  auto version = std::make_shared<StoreVersion>();
  FileService store(version);
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  const std::string before = readFile(kMetadataPath);

  // Two lines of one length, of which the failed write leaves the first whole.
  const std::string b = "b", c = "c";
  const auto bAt = FileService::appendRecord(b, "bee");
  const auto cAt = FileService::appendRecord(c, "cee");
  ASSERT_TRUE(bAt && cAt);
  bool cutFails = true;
  Hook cut("metadata-cut", [&] { return cutFails; });
  {
    bool half = true;
    Hook write("metadata-write-half", [&] { return std::exchange(half, false); });
    EXPECT_EQ(store.commitRecords({{&b, *bAt, 3}, {&c, *cAt, 3}}), 0);
  }
  ASSERT_EQ(readFile(kMetadataPath), before + "b:3:1:0\n") << "the failed write did not leave a whole line";

  // While the file cannot be cut back, every change is refused.
  const std::string d = "d";
  const auto dAt = FileService::appendRecord(d, "dee");
  ASSERT_TRUE(dAt);
  EXPECT_EQ(store.commitRecord(d, *dAt, 3), 0);
  EXPECT_EQ(store.popKeyFile("a"), -1);
  std::string log;
  {
    kvtest::CaptureStdout captured;
    LRUCache cache(2, version);
    EXPECT_EQ(cache.put("e", "eee"), "write failed for key:e");
    log = captured.text();
  }
  EXPECT_NE(log.find("Store | cannot cut metadata.txt back to " + std::to_string(before.size()) + " bytes"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("LRUCache | write failed for key:e"), std::string::npos) << log;

  // Once it can, the next change cuts the failed line off first.
  cutFails = false;
  EXPECT_EQ(store.commitRecord(d, *dAt, 3), 1);
  EXPECT_EQ(readFile(kMetadataPath), before + "d:3:1:0\n");
  EXPECT_EQ(restartedValue("b"), "") << "a put reported failed came back";
  EXPECT_EQ(restartedValue("d"), "dee");
}

TEST(GetMissAcrossASwap, AnswersWhatItsVersionHeldAndCommitsNothingIntoTheNext) {
  for (bool lru : {true, false}) {
    SCOPED_TRACE(lru ? "LRUCache" : "LFUCache");
    kvtest::ScratchDir scratch;
    const std::string data = scratch.make("store/data");
    std::filesystem::create_directories(data);
    kvtest::WorkingDir cwd(data);
    kvtest::CaptureStdout quiet;
    std::unique_ptr<Cache> cache;
    if (lru) {
      cache = std::make_unique<LRUCache>(1);
    } else {
      cache = std::make_unique<LFUCache>(1);
    }
    // "k" alone in its shard: the compaction writes its record where it
    // was, so the two versions' indexes name the same bytes, while the copy
    // the miss writes again lies past the end of the new shard.
    ASSERT_EQ(cache->put("k", "second"), "successfully addedsecond");
    ASSERT_EQ(cache->put("other", "x"), "successfully addedx");  // "k" evicted
    {
      // Between the miss's read (and its copy written again) and its second
      // hold of the lock, the store's version is swapped.
      bool once = true;
      Hook swap("miss-read", [&] {
        if (!std::exchange(once, false)) return false;
        const CompactionOutcome outcome = compactOnline(ServingStore{cache->store});
        EXPECT_TRUE(outcome.done) << outcome.error;
        return false;
      });
      EXPECT_EQ(cache->get("k"), "second");
    }
    // Read again through the new version's index, not the cache.
    ASSERT_EQ(cache->put("other2", "y"), "successfully addedy");
    EXPECT_EQ(cache->get("k"), "second");
    EXPECT_TRUE(Cache::lastOutcome().miss);
    std::filesystem::current_path(data);  // the name is on the new version
    EXPECT_EQ(restartedValue("k"), "second");
    EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/store/.data.compacting"))
        << "the old version's directory outlived its last pin";
  }
}

}  // namespace
