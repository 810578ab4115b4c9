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

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "KVStorage.h"
#include "TestSupport.h"
#include "kvcache/LRUCache.h"
#include "kvcache/MutexGuard.h"

namespace {

// The file name whose writes come up short; empty while disarmed.
std::atomic<bool> armed{false};
char shortName[64];
std::atomic<int> shortWrites{0};

// Makes every write of more than one byte to `name` come up short for its lifetime.
class ShortWrites {
 public:
  explicit ShortWrites(const char* name) {
    std::snprintf(shortName, sizeof(shortName), "%s", name);
    shortWrites = 0;
    armed = true;
  }
  ~ShortWrites() { armed = false; }
  ShortWrites(const ShortWrites&) = delete;
  ShortWrites& operator=(const ShortWrites&) = delete;
};

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  static const WriteFn realWrite = reinterpret_cast<WriteFn>(::dlsym(RTLD_NEXT, "write"));
  if (armed && size > 1 && kvtest::isDescriptorOf(fd, shortName)) {
    ++shortWrites;
    return realWrite(fd, data, size / 2);
  }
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
    ShortWrites injected(kShard);
    offset = FileService::appendRecord("a", "world");
    ASSERT_EQ(shortWrites, 1) << "the injected short write did not happen";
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
      ShortWrites injected(kShard);
      if (c.throughCache) {
        EXPECT_EQ(cache.put("a", "world"), "write failed for key:a");
      } else {
        std::shared_ptr<StoreVersion> served;
        {
          MutexGuard lock(cache.store.mutex);
          served = cache.store.pin();
        }
        EXPECT_EQ(FileService(served).pushKeyFile("a", "world"), 0);
        // Alone on its shard, pushKeyFile cuts the torn bytes off again.
        EXPECT_EQ(readFile(kShard), shardBefore);
      }
      ASSERT_EQ(shortWrites, 1) << "the injected short write did not happen";
    }
    EXPECT_EQ(readFile(kMetadataPath), metaBefore);
    EXPECT_EQ(cache.get("a"), "hello");
    FileService restarted;
    ASSERT_TRUE(restarted.getMetaData());
    EXPECT_EQ(restarted.getValue("a"), "hello");
  }
}

}  // namespace
