// A shard cut under the serving store: the line of a record that the cut
// took no longer counts, and the key's earlier sound record stands, in the
// index, in the cache and after a restart, wherever the cut fell (among
// committed records, or among records appended and not yet committed); a
// key with no earlier record is deleted, and leaves the cache too; the
// settlement of a cut of many keys is one write of lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SeamHook.h"
#include "TestSupport.h"
#include "base/TestHooks.h"
#include "kvcache/LRUCache.h"
#include "store/durability/StoreSync.h"
#include "store/format/StoreFileNames.h"

namespace {

using kvtest::readFile;

// "abc", "bca" and "cab" have one byte sum, so one shard.
constexpr const char* kShard = "24.txt";
constexpr const char* kNotFound = "key not found";

using Hook = kvtest::SeamHook;

// The working directory's store as the server starts on it (its shards
// checked, then watched), in a cache of `capacity` entries.
std::unique_ptr<LRUCache> started(int capacity) {
  auto version = std::make_shared<StoreVersion>();
  std::string error;
  EXPECT_TRUE(version->load(&error, /*checkShards=*/true)) << error;
  return std::make_unique<LRUCache>(capacity, version);
}

void cutShard(const std::string& name, size_t bytes) {
  const size_t length = readFile(name).size();
  ASSERT_GE(length, bytes);
  ASSERT_EQ(::truncate(name.c_str(), static_cast<off_t>(length - bytes)), 0);
}

struct CutCase {
  const char* name;
  bool earlier;      // abc had a record before the one cut
  bool uncommitted;  // the cut falls in abc's record appended and not yet committed
};

TEST(CutSettlement, ACutRecordGivesWayToTheKeysEarlierSoundRecordInTheIndexTheCacheAndAfterARestart) {
  const std::vector<CutCase> cases = {
      {"among committed records, an earlier record", true, false},
      {"among committed records, no earlier record", false, false},
      {"among records not committed yet, an earlier record", true, true},
      {"among records not committed yet, no earlier record", false, true},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::ScratchDir dir;
    kvtest::WorkingDir cwd(dir.path());
    kvtest::CaptureStdout captured;
    std::unique_ptr<LRUCache> cache = started(8);  // every key stays cached
    if (c.earlier) {
      ASSERT_EQ(cache->put("abc", "first value of abc"), "successfully addedfirst value of abc");
    }
    ASSERT_EQ(cache->put("bca", "value of bca"), "successfully addedvalue of bca");
    // abc's last record is cut by 5 bytes; the next record of the shard,
    // cab's, lands where the cut left the shard's end.
    auto cutAndPutAnother = [&] {
      cutShard(kShard, 5);
      ASSERT_TRUE(kvtest::isStoredReply(cache->put("cab", "NEWDATA"), "NEWDATA"));
    };
    if (c.uncommitted) {
      bool once = true;
      Hook held("put-appended", [&] {
        if (!std::exchange(once, false)) return false;
        std::thread other(cutAndPutAnother);  // a put beside the held one, committed first
        other.join();
        return false;
      });
      EXPECT_EQ(cache->put("abc", "second value of abc"), "write failed for key:abc")
          << "a put whose record was cut before its commit is not acknowledged";
    } else {
      ASSERT_TRUE(kvtest::isStoredReply(cache->put("abc", "second value of abc"), "second value of abc"));
      cutAndPutAnother();
    }
    const std::string earlier = c.earlier ? "first value of abc" : kNotFound;
    EXPECT_EQ(cache->get("abc"), earlier) << captured.text();
    EXPECT_EQ(cache->get("bca"), "value of bca");
    EXPECT_EQ(cache->get("cab"), "NEWDATA");
    EXPECT_NE(captured.text().find("| Store | 24.txt is shorter than the store wrote it"), std::string::npos)
        << captured.text();
    cache.reset();
    std::unique_ptr<LRUCache> again = started(1000);
    EXPECT_EQ(again->get("abc"), earlier) << "after a restart";
    EXPECT_EQ(again->get("bca"), "value of bca");
    EXPECT_EQ(again->get("cab"), "NEWDATA");
  }
}

TEST(CutSettlement, AGetThatFindsItsRecordCutAnswersTheEarlierOneAndSettlesTheCut) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  kvtest::CaptureStdout captured;
  {
    std::unique_ptr<LRUCache> cache = started(1);
    ASSERT_TRUE(kvtest::isStoredReply(cache->put("abc", "first value of abc"), "first value of abc"));
    ASSERT_TRUE(kvtest::isStoredReply(cache->put("abc", "second value of abc"), "second value of abc"));
    ASSERT_TRUE(kvtest::isStoredReply(cache->put("zz", "evicts abc"), "evicts abc"));
    cutShard(kShard, 5);  // no append to the shard comes: the get finds the cut
    EXPECT_EQ(cache->get("abc"), "first value of abc") << captured.text();
    EXPECT_NE(captured.text().find("| Store | 24.txt is shorter than the store wrote it"), std::string::npos)
        << captured.text();
    ASSERT_TRUE(kvtest::isStoredReply(cache->put("bca", "lands at the cut"), "lands at the cut"));
    EXPECT_EQ(cache->get("abc"), "first value of abc");
  }
  std::unique_ptr<LRUCache> again = started(4);
  EXPECT_EQ(again->get("abc"), "first value of abc") << "after a restart";
  EXPECT_EQ(again->get("bca"), "lands at the cut");
}

TEST(CutSettlement, AGetBetweenTheAppendThatFoundACutAndItsCommitAnswersNoSplicedValue) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  kvtest::CaptureStdout captured;
  std::unique_ptr<LRUCache> cache = started(1);
  ASSERT_TRUE(kvtest::isStoredReply(cache->put("abc", "first value of abc"), "first value of abc"));
  ASSERT_TRUE(kvtest::isStoredReply(cache->put("abc", "second value of abc"), "second value of abc"));
  ASSERT_TRUE(kvtest::isStoredReply(cache->put("zz", "evicts abc"), "evicts abc"));
  cutShard(kShard, 5);
  // cab's record completes abc's cut one ("second value o" + "cabNE");
  // before cab's commit settles the cut, abc is read.
  std::string got;
  bool once = true;
  Hook between("put-appended", [&] {
    if (!std::exchange(once, false)) return false;
    std::thread reader([&] { got = cache->get("abc"); });
    reader.join();
    return false;
  });
  ASSERT_TRUE(kvtest::isStoredReply(cache->put("cab", "NEWDATA"), "NEWDATA"));
  EXPECT_EQ(got, "first value of abc") << captured.text();
  EXPECT_EQ(cache->get("abc"), "first value of abc");
}

TEST(CutSettlement, APutWhoseRecordIsFoundCutWhileItsGroupSyncsFailsAndTheNextGroupSettlesIt) {
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "an earlier record" : "no earlier record");
    kvtest::ScratchDir dir;
    kvtest::WorkingDir cwd(dir.path());
    kvtest::CaptureStdout captured;
    auto version = std::make_shared<StoreVersion>();
    std::string error;
    ASSERT_TRUE(version->load(&error, /*checkShards=*/true)) << error;
    auto cache = std::make_unique<LRUCache>(8, version);
    if (earlier) {
      ASSERT_TRUE(kvtest::isStoredReply(cache->put("abc", "first value of abc"), "first value of abc"));
    }
    // While abc's group syncs its line, its record is cut and the cut found
    // (as an append of the shard beside it would): the line stands, the put
    // must not be acknowledged.
    bool once = true;
    Hook sync("group-sync", [&] {
      if (!std::exchange(once, false)) return false;
      cutShard(kShard, 5);
      version->shardLengths.noticeShorter(version->dirFd(), shardNumberOf("abc"));
      return false;
    });
    EXPECT_EQ(cache->put("abc", "second value of abc"), "write failed for key:abc");
    const std::string answer = earlier ? "first value of abc" : kNotFound;
    EXPECT_EQ(cache->get("abc"), answer) << captured.text();
    // The next group settles the cut: its line answers abc's cut one.
    ASSERT_TRUE(kvtest::isStoredReply(cache->put("cab", "NEWDATA"), "NEWDATA"));
    EXPECT_NE(captured.text().find("| Store | 24.txt is shorter than the store wrote it"), std::string::npos)
        << captured.text();
    EXPECT_EQ(cache->get("abc"), answer);
    EXPECT_EQ(cache->get("cab"), "NEWDATA");
    cache.reset();
    version.reset();
    std::unique_ptr<LRUCache> again = started(8);
    EXPECT_EQ(again->get("abc"), answer) << "after a restart";
    EXPECT_EQ(again->get("cab"), "NEWDATA");
  }
}

// Keys of `count` that all lie in shard `shard`.
std::vector<std::string> keysOfShard(int shard, size_t count) {
  std::vector<std::string> keys;
  for (int n = 0; keys.size() < count; ++n) {
    std::string key = "key-" + std::to_string(n);
    if (shardNumberOf(key) == shard) keys.push_back(std::move(key));
  }
  return keys;
}

TEST(CutSettlement, ACutOfManyKeysIsSettledInOneWriteOfLines) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  kvtest::CaptureStdout quiet;
  std::string why;
  ASSERT_TRUE(StoreSync::process().configure(SyncMode::Always, false, why)) << why;
  const std::vector<std::string> keys = keysOfShard(5, 100);
  const std::string shard = shardFileName(5);
  {
    std::unique_ptr<LRUCache> cache = started(1000);
    for (const std::string& key : keys) ASSERT_TRUE(kvtest::isStoredReply(cache->put(key, "one-" + key), "one-" + key));
    const size_t firstRecords = readFile(shard).size();
    for (const std::string& key : keys) ASSERT_TRUE(kvtest::isStoredReply(cache->put(key, "two-" + key), "two-" + key));
    // Every second record is cut: the shard as it stood after the first ones.
    ASSERT_EQ(::truncate(shard.c_str(), static_cast<off_t>(firstRecords)), 0);
    const size_t linesBefore = readFile(kMetadataFileName).size();
    const uint64_t commitsBefore = StoreSync::process().figures().commits;
    const std::string another = keysOfShard(5, 101).back();
    ASSERT_TRUE(kvtest::isStoredReply(cache->put(another, "x"), "x"));
    EXPECT_EQ(StoreSync::process().figures().commits - commitsBefore, 1u)
        << "one synced write of the group settles the cut and commits the put that found it";
    EXPECT_GT(readFile(kMetadataFileName).size(), linesBefore);
    for (const std::string& key : keys) EXPECT_EQ(cache->get(key), "one-" + key) << "key " << key;
  }
  std::unique_ptr<LRUCache> again = started(1000);
  for (const std::string& key : keys) EXPECT_EQ(again->get(key), "one-" + key) << "after a restart, key " << key;
  ASSERT_TRUE(StoreSync::process().configure(SyncMode::No, false, why)) << why;
}

}  // namespace
