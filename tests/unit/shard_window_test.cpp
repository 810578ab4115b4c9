// The store tool's block reader of shard files: ranges asked in order and
// out of order, across window boundaries, at and past the end, and a file
// that shrank after it was examined.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "store/format/ShardWindow.h"

namespace {



// Bytes that tell their own position apart.
std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

TEST(ShardWindow, AnswersEveryRangeOrSaysWhyNot) {
  constexpr size_t kWindow = ShardWindow::kWindowBytes;
  const std::string file = patterned(3 * kWindow + 100);
  struct Ask {
    uint64_t at;
    size_t size;
    const char* why;  // nullptr: the file's bytes
  };
  struct Case {
    const char* name;
    uint64_t length;  // as examined; more than the file holds when it shrank
    std::vector<Ask> asks;
  };
  const uint64_t length = file.size();
  const std::vector<Case> cases = {
      {"in order within one window", length, {{0, 10, nullptr}, {10, 500, nullptr}, {900, 0, nullptr}}},
      {"across window boundaries", length, {{kWindow - 5, 10, nullptr}, {2 * kWindow - 1, 2, nullptr}}},
      {"out of order", length, {{2 * kWindow, 10, nullptr}, {3, 10, nullptr}, {2 * kWindow + 5, 5, nullptr}}},
      {"up to the end, then past it", length,
       {{length - 10, 10, nullptr}, {length, 0, nullptr}, {length - 5, 10, "record past the end of the shard"},
        {length + 1, 0, "record past the end of the shard"}}},
      {"a file that shrank", length + 50,
       {{length - 10, 10, nullptr}, {length + 10, 5, "record past the end of the shard"}}},
  };
  for (const Case& c : cases) {
    kvtest::ScratchDir dir;
    kvtest::writeFile(dir.path() + "/1.txt", file);
    const int fd = ::open((dir.path() + "/1.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ShardWindow window(fd, c.length);
    for (const Ask& ask : c.asks) {
      std::string_view bytes;
      std::string why;
      const bool read = window.read(ask.at, ask.size, bytes, why);
      const std::string where = std::string(c.name) + ": " + std::to_string(ask.at) + "+" + std::to_string(ask.size);
      if (ask.why == nullptr) {
        ASSERT_TRUE(read) << where << ": " << why;
        EXPECT_EQ(std::string(bytes), file.substr(ask.at, ask.size)) << where;
      } else {
        EXPECT_FALSE(read) << where;
        EXPECT_EQ(why, ask.why) << where;
      }
    }
    ::close(fd);
  }
}

TEST(ShardWindow, AReadErrorIsReported) {
  kvtest::ScratchDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ShardWindow window(fd, 100);  // a directory: every read fails
  std::string_view bytes;
  std::string why;
  EXPECT_FALSE(window.read(0, 10, bytes, why));
  EXPECT_EQ(why, "shard cannot be read: Is a directory");
  ::close(fd);
}

}  // namespace
