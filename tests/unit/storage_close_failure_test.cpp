// A close that fails after the whole text was written: the store must undo
// what the failed call wrote, so that a restart sees exactly the index as it
// was before the call.
//
// The failure is injected for real at the system call: this program defines
// close() itself, so every close of the store (linked in statically) comes
// here first. While armed, a close of a descriptor of the named file closes
// it for real and then reports EIO, as a network file system does when the
// data it was to flush could not be written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "FileFault.h"
#include "KVStorage.h"
#include "TestSupport.h"

extern "C" int close(int fd) {
  static const auto realClose = kvtest::nextDefinition<int (*)(int)>("close");
  if (kvtest::FileFault::strikes(fd)) {
    // Closed for real all the same: the data is what was lost.
    realClose(fd);
    errno = EIO;
    return -1;
  }
  return realClose(fd);
}

namespace {

using kvtest::fileExists;
using kvtest::readFile;

// The whole index, sorted: "key=size:offset:deleted" per live key, then the
// count of deleted keys.
std::vector<std::string> indexOf(const FileService& fs) {
  std::vector<std::string> out;
  fs.fileMetaDataMap.forEach([&](std::string_view key, const FileMetaData& r) {
    out.push_back(std::string(key) + "=" + std::to_string(r.val_size) + ":" + std::to_string(r.offset) + ":" +
                  (r.deleted ? "1" : "0"));
  });
  std::sort(out.begin(), out.end());
  out.push_back("deleted keys: " + std::to_string(fs.stats().deletedKeys));
  return out;
}

std::vector<std::string> restartedIndex() {
  FileService fs;
  EXPECT_TRUE(fs.getMetaData());
  return indexOf(fs);
}

enum class Call { UpdateLive, StoreNewKey, StoreDeletedKey, DeleteLive };

struct Case {
  const char* what;
  Call call;
  const char* failing;  // the file whose close fails
  int result;           // what the call returns
};

TEST(StorageCloseFailure, RestartSeesTheIndexAsItWasBeforeTheFailedCall) {
  const std::vector<Case> cases = {
      {"update, metadata.txt close fails", Call::UpdateLive, kMetadataPath, 0},
      {"new key, metadata.txt close fails", Call::StoreNewKey, kMetadataPath, 0},
      {"store of a deleted key, metadata.txt close fails", Call::StoreDeletedKey, kMetadataPath, 0},
      {"delete, metadata.txt close fails", Call::DeleteLive, kMetadataPath, -1},
      {"update, shard close fails", Call::UpdateLive, "7.txt", 0},
      {"new key, shard close fails", Call::StoreNewKey, "9.txt", 0},
      {"store of a deleted key, shard close fails", Call::StoreDeletedKey, "8.txt", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::ScratchDir dir;
    kvtest::WorkingDir cwd(dir.path());
    FileService store;
    ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);  // 7.txt
    ASSERT_EQ(store.pushKeyFile("b", "bee"), 1);    // 8.txt
    ASSERT_EQ(store.popKeyFile("b"), 1);
    const std::vector<std::string> before = indexOf(store);
    const std::string metaBefore = readFile(kMetadataPath);
    const std::string shard7 = readFile("7.txt"), shard8 = readFile("8.txt");

    int result = 99;
    int failed = 0;
    {
      kvtest::FileFault failing(c.failing);
      switch (c.call) {
        case Call::UpdateLive: result = store.pushKeyFile("a", "xy"); break;
        case Call::StoreNewKey: result = store.pushKeyFile("c", "new"); break;
        case Call::StoreDeletedKey: result = store.pushKeyFile("b", "again"); break;
        case Call::DeleteLive: result = store.popKeyFile("a"); break;
      }
      failed = failing.struck();
    }
    ASSERT_EQ(failed, 1) << "the injected failure did not happen";
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(indexOf(store), before) << "the index of the instance that failed";
    EXPECT_EQ(restartedIndex(), before) << "the index a restart loads";
    EXPECT_EQ(readFile(kMetadataPath), metaBefore);
    EXPECT_EQ(readFile("7.txt"), shard7);
    EXPECT_EQ(readFile("8.txt"), shard8);
    EXPECT_FALSE(fileExists("9.txt")) << "a shard file the failed store made";
    EXPECT_EQ(store.getValue("a"), "hello");

    // Nothing is left in the way of the next call.
    ASSERT_EQ(store.pushKeyFile("a", "xy"), 1);
    EXPECT_EQ(readFile(kMetadataPath), metaBefore + "a:2:7:0\n");
    EXPECT_EQ(restartedIndex(), indexOf(store));
  }
}

}  // namespace
