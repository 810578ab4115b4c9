// Lines of a failed write to metadata.txt that the file cannot be cut back
// from never count again: blanked where the file cannot be cut, they do not
// come back at the next start; where even that fails, a compaction copies
// nothing past the log's applied length.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "SeamHook.h"
#include "FileFault.h"
#include "KVStorage.h"
#include "TestSupport.h"
#include "base/TestHooks.h"
#include "compaction/OnlineCompaction.h"
#include "kvcache/LRUCache.h"

extern "C" int ftruncate(int fd, off_t length) {
  static const auto realFtruncate = kvtest::nextDefinition<int (*)(int, off_t)>("ftruncate");
  if (kvtest::FileFault::strikes(fd)) {
    errno = EIO;
    return -1;
  }
  return realFtruncate(fd, length);
}

namespace {

using kvtest::readFile;

using Hook = kvtest::SeamHook;

std::string restartedValue(const std::string& key) {
  FileService restarted;
  EXPECT_TRUE(restarted.getMetaData(nullptr, /*checkShards=*/true));
  return restarted.getValue(key);
}

// b's and c's records appended, their two lines written in one write that
// stops half way (b's line whole), and the cut-back after it failing.
void failAWriteThatCannotBeCutBack(FileService& store) {
  const std::string b = "b", c = "c";
  const auto bAt = FileService::appendRecord(b, "bee");
  const auto cAt = FileService::appendRecord(c, "cee");
  ASSERT_TRUE(bAt && cAt);
  bool half = true;
  Hook write("metadata-write-half", [&] { return std::exchange(half, false); });
  EXPECT_EQ(store.commitRecords({{&b, *bAt, 3}, {&c, *cAt, 3}}), 0);
}

TEST(MetadataCutBack, LinesAFailedWriteLeftWhereTheFileCannotBeCutAreBlankedAndDoNotComeBackAtTheNextStart) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  auto version = std::make_shared<StoreVersion>();
  FileService store(version);
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  const std::string before = readFile(kMetadataPath);
  {
    kvtest::FileFault truncateFails(kMetadataPath);
    failAWriteThatCannotBeCutBack(store);
    EXPECT_GE(truncateFails.struck(), 1);
  }
  EXPECT_EQ(readFile(kMetadataPath), before + std::string(8, '\n')) << "b's whole line is blanked";
  EXPECT_EQ(restartedValue("b"), "") << "a put reported failed came back";
  // The log goes on behind the blanked lines.
  const std::string d = "d";
  const auto dAt = FileService::appendRecord(d, "dee");
  ASSERT_TRUE(dAt);
  EXPECT_EQ(store.commitRecord(d, *dAt, 3), 1);
  EXPECT_EQ(readFile(kMetadataPath), before + std::string(8, '\n') + "d:3:1:0\n");
  EXPECT_EQ(restartedValue("a"), "hello");
  EXPECT_EQ(restartedValue("d"), "dee");
}

TEST(MetadataCutBack, ACompactionCopiesNoLinePastAPendingCutBack) {
  kvtest::ScratchDir scratch;
  const std::string data = scratch.make("store/data");
  std::filesystem::create_directories(data);
  kvtest::WorkingDir cwd(data);
  kvtest::CaptureStdout quiet;
  auto version = std::make_shared<StoreVersion>();
  FileService store(version);
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  const std::string before = readFile(kMetadataPath);
  {
    Hook cut("metadata-cut", [] { return true; });  // neither cut nor blanked
    failAWriteThatCannotBeCutBack(store);
  }
  ASSERT_EQ(readFile(kMetadataPath), before + "b:3:1:0\n") << "the failed write's line stands past the log's length";
  LRUCache cache(2, version);
  const CompactionOutcome outcome = compactOnline(ServingStore{cache.store});
  ASSERT_TRUE(outcome.done) << outcome.error;
  EXPECT_EQ(cache.get("b"), "key not found");
  EXPECT_EQ(cache.get("a"), "hello");
  std::filesystem::current_path(data);  // the name is on the new version
  EXPECT_EQ(restartedValue("b"), "") << "a put reported failed came back through the compaction";
  EXPECT_EQ(restartedValue("a"), "hello");
}

}  // namespace
