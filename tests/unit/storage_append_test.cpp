// The two halves of a store as the cache runs them: appendRecord, which may
// run on many threads at once without any lock, and commitRecord, which
// names an appended record in the index and metadata.txt; and the append of
// a metadata line after this instance's own last line.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using kvtest::readFile;
using kvtest::writeFile;

class StorageAppendTest : public ::testing::Test {
 protected:
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd{dir.path()};
};

// Values of one length, so that every record takes the same room.
std::string valueOf(int thread, int i) {
  std::string v = "t" + std::to_string(thread) + "-" + std::to_string(i);
  v.resize(12, '.');
  return v;
}

TEST_F(StorageAppendTest, AppendsFromManyThreadsToOneMissingShardEachLandWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  const std::string key = "k";  // one shard for all, made by whichever append comes first
  std::vector<std::vector<std::optional<uint64_t>>> offsets(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) offsets[t].push_back(FileService::appendRecord(key, valueOf(t, i)));
    });
  }
  for (auto& th : threads) th.join();

  const std::string shard = FileService().getFilePath(key);
  const std::string bytes = readFile(shard);
  const size_t recordSize = key.size() + valueOf(0, 0).size();
  EXPECT_EQ(bytes.size(), recordSize * kThreads * kPerThread) << "no record lost or torn";
  std::set<uint64_t> seen;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      SCOPED_TRACE("thread " + std::to_string(t) + ", append " + std::to_string(i));
      ASSERT_TRUE(offsets[t][i].has_value());
      const uint64_t at = *offsets[t][i];
      EXPECT_TRUE(seen.insert(at).second) << "two appends told the same place " << at;
      ASSERT_GE(at, key.size());
      EXPECT_EQ(bytes.substr(at - key.size(), recordSize), key + valueOf(t, i)) << "at " << at;
      FileMetaData record;
      record.offset = at;
      record.val_size = static_cast<int32_t>(valueOf(t, i).size());
      EXPECT_EQ(FileService::readRecord(key, record).value, valueOf(t, i));
    }
  }
}

TEST_F(StorageAppendTest, CommitNamesTheAppendedRecordOrLeavesTheIndexAsItWas) {
  struct Case {
    const char* what;
    bool metadataBroken;  // metadata.txt is a directory
    int result;
    const char* metadataAfter;
    const char* readBack;  // what a fresh instance reads for "a"
  };
  const std::vector<Case> cases = {
      {"metadata.txt takes the line", false, 1, "a:5:1:0\na:2:7:0\n", "xy"},
      {"metadata.txt is a directory", true, 0, "a:5:1:0\n", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::ScratchDir scratch;
    kvtest::WorkingDir into(scratch.path());
    FileService store;
    ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
    const auto offset = FileService::appendRecord("a", "xy");
    ASSERT_EQ(offset, std::optional<uint64_t>(7));
    if (c.metadataBroken) {
      fs::rename(kMetadataPath, "metadata.aside");
      fs::create_directory(kMetadataPath);
    }
    EXPECT_EQ(store.commitRecord("a", *offset, 2), c.result);
    EXPECT_EQ(store.getValue("a"), c.readBack) << "the instance's own index";
    if (c.metadataBroken) {
      fs::remove(kMetadataPath);
      fs::rename("metadata.aside", kMetadataPath);
    }
    EXPECT_EQ(readFile(kMetadataPath), c.metadataAfter);
    EXPECT_EQ(readFile("7.txt"), "ahelloaxy") << "the record stays, named or not";
    FileService fresh;
    ASSERT_TRUE(fresh.getMetaData());
    EXPECT_EQ(fresh.getValue("a"), c.readBack) << "what a restart reads";
  }
}

TEST_F(StorageAppendTest, LineAfterOwnLineStillCutsWhatAnotherWriterLeftTorn) {
  struct Case {
    const char* what;
    const char* between;  // appended by another writer between two lines of this instance
    const char* after;
  };
  const std::vector<Case> cases = {
      {"nothing in between", "", "one\ntwo\n"},
      {"a whole line in between", "other\n", "one\nother\ntwo\n"},
      {"a torn line in between", "torn", "one\ntwo\n"},
      {"a whole and a torn line in between", "other\ntorn", "one\nother\ntwo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileService store;
    fs::remove("f.txt");
    ASSERT_TRUE(store.writeToFile("f.txt", "one\n"));
    writeFile("f.txt", readFile("f.txt") + c.between);
    ASSERT_TRUE(store.writeToFile("f.txt", "two\n"));
    EXPECT_EQ(readFile("f.txt"), c.after);
  }
}

}  // namespace
