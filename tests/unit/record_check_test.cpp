// Whether a metadata line's record is really in its shard, and what the
// server's start-up load makes of a line whose record is not.
#include "store/format/RecordCheck.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "KVStorage.h"
#include "TestSupport.h"

namespace {

// "abc" and "bca" share shard 24; "zz" lies in 4.
const char* const kShard = "24.txt";

struct Case {
  const char* name;
  std::function<void()> shape;  // run in a directory holding nothing
  std::string key;
  uint64_t valueOffset;
  int32_t valSize;
  bool holds;
};

TEST(RecordCheck, HoldsOnlyARecordWhoseKeyStandsInFrontOfItsWholeValueWithinTheShard) {
  auto shard = [](const std::string& bytes) { return [bytes] { kvtest::writeFile(kShard, bytes); }; };
  const std::vector<Case> cases = {
      {"the record as written", shard("abcvalue"), "abc", 3, 5, true},
      {"the second record", shard("abcvaluebcaother"), "bca", 11, 5, true},
      {"a value cut short", shard("abcval"), "abc", 3, 5, false},
      {"a zero byte in the value", shard(std::string("abcva\0ue", 8)), "abc", 3, 5, false},
      {"a value zeroed whole", shard(std::string("abc\0\0\0\0\0", 8)), "abc", 3, 5, false},
      {"a record past the end", shard("abcvalue"), "abc", 30, 5, false},
      {"another key's bytes in front", shard("bcavalue"), "abc", 3, 5, false},
      {"no room for the key", shard("abcvalue"), "abc", 2, 5, false},
      {"the empty value at the end", shard("abc"), "abc", 3, 0, true},
      {"a missing shard", [] {}, "abc", 3, 5, false},
      {"the empty key's empty value, no shard", [] {}, "", 0, 0, true},
      {"a directory in the shard's place cannot be judged", [] { ASSERT_EQ(::mkdir(kShard, 0755), 0); }, "abc", 3,
       5, true},
  };
  {
    for (const Case& c : cases) {
      kvtest::ScratchDir dir;
      kvtest::WorkingDir in(dir.path());
      c.shape();
      RecordCheck shards;
      shards.openAll(AT_FDCWD);
      EXPECT_EQ(shards.holds(c.key, c.valueOffset, c.valSize), c.holds)
          << c.name;
      EXPECT_EQ(shards.whyNot(c.key, c.valueOffset, c.valSize).empty(), c.holds) << c.name;
    }
  }
}

TEST(RecordCheck, BytesAppendedAfterOpeningChangeNoAnswer) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir in(dir.path());
  kvtest::writeFile(kShard, "abcvalue");
  RecordCheck shards;
  shards.openAll(AT_FDCWD);
  kvtest::writeFile(kShard, "abcvaluebcaother");
  EXPECT_FALSE(shards.holds("bca", 11, 5)) << "a record written after the shard was opened";
  EXPECT_EQ(shards.length(24), 8u);
}

// The start-up load passes over a line whose record is not there: the
// key's earlier record stands, or the key is absent.
TEST(RecordCheck, TheCheckedLoadKeepsTheEarlierIntactRecord) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir in(dir.path());
  {
    FileService writer;
    ASSERT_EQ(writer.pushKeyFile("abc", "first"), 1);
    ASSERT_EQ(writer.pushKeyFile("bca", "only"), 1);
    ASSERT_EQ(writer.pushKeyFile("abc", "second, cut"), 1);
  }
  const std::string bytes = kvtest::readFile(kShard);
  ASSERT_EQ(::truncate(kShard, static_cast<off_t>(bytes.size() - 4)), 0);
  FileService checked;
  ASSERT_TRUE(checked.getMetaData(nullptr, /*checkShards=*/true));
  EXPECT_EQ(checked.getValue("abc"), "first");
  EXPECT_EQ(checked.getValue("bca"), "only");
  EXPECT_EQ(checked.fileMetaDataMap.unsoundLines(), 1u);
  EXPECT_EQ(checked.fileMetaDataMap.unsoundKeys(), std::vector<std::string>{"abc"});
  FileService unchecked;
  ASSERT_TRUE(unchecked.getMetaData());
  EXPECT_EQ(unchecked.getValue("abc"), "") << "a load that does not check the shards keeps the cut line";

  // Another key's record where the value lies is no value of the key.
  ASSERT_EQ(::unlink(kShard), 0);
  ASSERT_EQ(unchecked.pushKeyFile("bca", "0123456789abcdefghij"), 1);
  const FileService::ValueRead read = FileService::readRecord("abc", *checked.fileMetaDataMap.find("abc"));
  EXPECT_TRUE(read.failed());
  EXPECT_EQ(read.reason, FileService::kNotTheKeysRecord);
}

}  // namespace
