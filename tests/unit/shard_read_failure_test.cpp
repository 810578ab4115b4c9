// A shard that cannot be read at start (an I/O error on one of its pages)
// fails the start-up load, naming the shard, instead of killing the
// process (as a read through a memory map would, by SIGBUS) or passing its
// lines over as though their records were not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "FileFault.h"
#include "KVStorage.h"
#include "TestSupport.h"
#include "store/StoreVersion.h"

extern "C" ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  static const auto realPread = kvtest::nextDefinition<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (kvtest::FileFault::strikes(fd)) {
    errno = EIO;
    return -1;
  }
  return realPread(fd, data, size, offset);
}

namespace {

TEST(ShardReadFailure, AnUnreadableShardFailsTheStartUpLoadNamingTheShard) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  {
    FileService writer;
    ASSERT_EQ(writer.pushKeyFile("abc", "value of abc"), 1);  // 24.txt
    ASSERT_EQ(writer.pushKeyFile("zz", "value of zz"), 1);    // 4.txt
  }
  kvtest::FileFault unreadable("24.txt");
  StoreVersion version;
  std::string error, file;
  EXPECT_FALSE(version.load(&error, /*checkShards=*/true, &file));
  EXPECT_GE(unreadable.struck(), 1);
  EXPECT_EQ(file, "24.txt");
  EXPECT_EQ(error, std::strerror(EIO));
  EXPECT_FALSE(version.index.find("zz")) << "nothing is served from a load that failed";
}

}  // namespace
