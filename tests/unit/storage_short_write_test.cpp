// A write that takes only part of a record: appends run outside the cache
// mutex, side by side, so the rest of a short record could land behind
// another thread's record and its offset would name a split value. The
// store must count it as a failure, name none of the bytes it wrote, and
// leave the shard fit for the next append.
//
// The short write is injected at the system call: this program defines
// write() itself, so every write of the store (linked in statically) comes
// here first. While armed, a write to a descriptor of the named file writes
// its first half for real and reports that count, as a full disk or a signal
// arriving mid-write does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "FileFault.h"
#include "KVStorage.h"
#include "TestSupport.h"
#include "base/MutexLock.h"
#include "kvcache/LRUCache.h"

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto realWrite = kvtest::nextDefinition<ssize_t (*)(int, const void*, size_t)>("write");
  // A write of more than one byte to the armed file writes its first half.
  if (size > 1 && kvtest::FileFault::strikes(fd)) return realWrite(fd, data, size / 2);
  return realWrite(fd, data, size);
}

namespace {

using kvtest::readFile;

// "a" and "again" share shard 7.txt with nothing else here.
constexpr const char* kShard = "7.txt";

TEST(StorageShortWrite, AppendRecordFailsAndTheNextAppendStandsWhole) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  FileService store;
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  const std::string shardBefore = readFile(kShard);
  const std::string metaBefore = readFile(kMetadataPath);

  std::optional<uint64_t> offset = 99;
  {
    kvtest::FileFault injected(kShard);
    offset = FileService::appendRecord("a", "world");
    ASSERT_EQ(injected.struck(), 1) << "the injected short write did not happen";
  }
  EXPECT_EQ(offset, std::nullopt) << "a short write was reported as a record written";
  // What went in stays, unreferenced: cutting it off could cut another
  // thread's record behind it.
  EXPECT_EQ(readFile(kShard), shardBefore + "awo");
  EXPECT_EQ(readFile(kMetadataPath), metaBefore);
  EXPECT_EQ(store.getValue("a"), "hello");

  // The next record goes whole behind the torn bytes, and reads back.
  offset = FileService::appendRecord("a", "again");
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, shardBefore.size() + 3 + 1);
  ASSERT_EQ(store.commitRecord("a", *offset, 5), 1);
  EXPECT_EQ(store.getValue("a"), "again");
  FileService restarted;
  ASSERT_TRUE(restarted.getMetaData());
  EXPECT_EQ(restarted.getValue("a"), "again");
}

TEST(StorageShortWrite, PutsThroughEveryPathFailAndKeepTheEarlierValue) {
  struct Case {
    const char* what;
    bool throughCache;  // Cache::put, which appends outside the mutex; else FileService::pushKeyFile
  } cases[] = {{"cache put", true}, {"pushKeyFile", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::ScratchDir dir;
    kvtest::WorkingDir cwd(dir.path());
    kvtest::CaptureStdout quiet;
    LRUCache cache(4);
    ASSERT_EQ(cache.put("a", "hello"), "successfully addedhello");
    const std::string metaBefore = readFile(kMetadataPath);
    const std::string shardBefore = readFile(kShard);
    {
      kvtest::FileFault injected(kShard);
      if (c.throughCache) {
        EXPECT_EQ(cache.put("a", "world"), "write failed for key:a");
      } else {
        std::shared_ptr<StoreVersion> served;
        {
          MutexLock lock(cache.store.mutex);
          served = cache.store.pin();
        }
        EXPECT_EQ(FileService(served).pushKeyFile("a", "world"), 0);
        // Alone on its shard, pushKeyFile cuts the torn bytes off again.
        EXPECT_EQ(readFile(kShard), shardBefore);
      }
      ASSERT_EQ(injected.struck(), 1) << "the injected short write did not happen";
    }
    EXPECT_EQ(readFile(kMetadataPath), metaBefore);
    EXPECT_EQ(cache.get("a"), "hello");
    FileService restarted;
    ASSERT_TRUE(restarted.getMetaData());
    EXPECT_EQ(restarted.getValue("a"), "hello");
  }
}

}  // namespace
