// The reason the system gave for a failed write or read of the store: the
// reply and its log line stay as they are, one line of our own tells the
// reason, the errno's name and the file once for an episode of failures,
// one line its end, and every failure is counted by operation and reason.
//
// The failure is injected at the system call: this program defines write()
// and pread() itself, so every such call of the store (linked in
// statically) comes here first; while armed, one on a descriptor of the
// named file fails with the errno the test chose.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FileFault.h"
#include "KVStorage.h"
#include "TestSupport.h"
#include "kvcache/LRUCache.h"
#include "logs/colorlog.h"
#include "store/format/IoErrors.h"

namespace {
std::atomic<int> injectedError{0};
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto realWrite = kvtest::nextDefinition<ssize_t (*)(int, const void*, size_t)>("write");
  if (kvtest::FileFault::strikes(fd)) {
    errno = injectedError.load();
    return -1;
  }
  return realWrite(fd, data, size);
}

extern "C" ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  static const auto realRead = kvtest::nextDefinition<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (kvtest::FileFault::strikes(fd)) {
    errno = injectedError.load();
    return -1;
  }
  return realRead(fd, data, size, offset);
}

namespace {

// "a" lives in shard 7.txt, "b" in 8.txt.
constexpr const char* kShardOfA = "7.txt";

uint64_t countOf(IoOp op, const std::string& reason) {
  for (const IoErrorCount& c : ioErrorCounts()) {
    if (c.op == op && c.reason == reason) return c.count;
  }
  return 0;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct WriteCase {
  const char* file;  // where the writes fail
  int error;
  const char* reason;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.reason << " on " << c.file; }

class StoreWriteErrors : public ::testing::TestWithParam<WriteCase> {};

TEST_P(StoreWriteErrors, OneLineTellsTheReasonForAnEpisodeAndOneItsEnd) {
  const WriteCase& c = GetParam();
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  tellIoEpisodes(true);
  LRUCache cache(4);
  const uint64_t before = countOf(IoOp::Write, c.reason);
  std::string log;
  {
    kvtest::CaptureStdout capture;
    ASSERT_EQ(cache.put("a", "first"), "successfully addedfirst");
    {
      injectedError = c.error;
      kvtest::FileFault fault(c.file);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.put("a", "v" + std::to_string(i)), "write failed for key:a");
      EXPECT_GE(fault.struck(), 3);
    }
    EXPECT_EQ(cache.put("a", "after"), "update successfully!!:valueafter");
    log = capture.text();
  }
  tellIoEpisodes(false);
  SCOPED_TRACE("log:\n" + log);
  EXPECT_EQ(occurrences(log, "write failed for key:a"), 3u) << "each failed put keeps its own line";
  const std::string told = std::string("writes to ") + c.file + " are failing: " + std::strerror(c.error) + " (" +
                           c.reason + "); ";
  EXPECT_EQ(occurrences(log, "are failing"), 1u);
  EXPECT_EQ(occurrences(log, "\x1b[31mthread:" + getThreadId() + " | Tavrin | " + told), 1u) << told;
  EXPECT_EQ(occurrences(log, std::string("writes to ") + c.file + " succeed again, after 3 failed (" + c.reason + ")"),
            1u);
  EXPECT_EQ(countOf(IoOp::Write, c.reason), before + 3);
  EXPECT_EQ(cache.get("a"), "after");
}

INSTANTIATE_TEST_SUITE_P(Reasons, StoreWriteErrors,
                         ::testing::Values(WriteCase{kShardOfA, ENOSPC, "ENOSPC"},
                                           WriteCase{"metadata.txt", ENOSPC, "ENOSPC"},
                                           WriteCase{"metadata.txt", EROFS, "EROFS"},
                                           WriteCase{kShardOfA, EIO, "EIO"}),
                         [](const auto& info) {
                           return std::string(info.param.reason) +
                                  (info.param.file == std::string(kShardOfA) ? "OnAShard" : "OnTheMetadata");
                         });

TEST(StoreReadErrors, OneLineTellsTheReasonForAnEpisodeAndOneItsEnd) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  tellIoEpisodes(true);
  LRUCache cache(1);
  const uint64_t before = countOf(IoOp::Read, "EIO");
  std::string log;
  {
    kvtest::CaptureStdout capture;
    ASSERT_EQ(cache.put("a", "va"), "successfully addedva");
    ASSERT_EQ(cache.put("b", "vb"), "successfully addedvb");  // "a" leaves the cache
    {
      injectedError = EIO;
      kvtest::FileFault fault(kShardOfA);
      for (int i = 0; i < 2; ++i) EXPECT_EQ(cache.get("a"), "read failed for key:a");
    }
    EXPECT_EQ(cache.get("a"), "va");
    log = capture.text();
  }
  tellIoEpisodes(false);
  SCOPED_TRACE("log:\n" + log);
  EXPECT_EQ(occurrences(log, "read failed for key:a ("), 2u);
  EXPECT_EQ(occurrences(log, "reads of 7.txt are failing: Input/output error (EIO); "), 1u);
  EXPECT_EQ(occurrences(log, "reads of 7.txt succeed again, after 2 failed (EIO)"), 1u);
  EXPECT_EQ(countOf(IoOp::Read, "EIO"), before + 2);
}

// An episode is one operation on one file for one reason: another reason
// ends it and begins one of its own, another file or operation has its own;
// the reasons a full or failing disk gives are counted from the start.
TEST(StoreIoErrors, EachFileAndReasonHasItsOwnEpisodeAndTheCommonReasonsAreAlwaysCounted) {
  for (const char* reason : {"ENOSPC", "EDQUOT", "EROFS", "EIO"}) {
    bool read = false, write = false;
    for (const IoErrorCount& c : ioErrorCounts()) {
      read |= c.op == IoOp::Read && c.reason == reason;
      write |= c.op == IoOp::Write && c.reason == reason;
    }
    EXPECT_TRUE(read && write) << reason;
  }
  tellIoEpisodes(true);
  std::string log;
  {
    kvtest::CaptureStdout capture;
    recordIoFailure(IoOp::Write, ENOSPC, "3.txt");
    recordIoFailure(IoOp::Write, ENOSPC, "3.txt");
    recordIoFailure(IoOp::Write, EIO, "3.txt");
    recordIoFailure(IoOp::Write, ENOSPC, "4.txt");
    recordIoSuccess(IoOp::Read, "3.txt");   // another operation's success ends nothing
    recordIoSuccess(IoOp::Write, "9.txt");  // nor another file's
    recordIoSuccess(IoOp::Write, "4.txt");
    recordIoSuccess(IoOp::Write, "3.txt");
    recordIoSuccess(IoOp::Write, "3.txt");
    recordIoFailure(IoOp::Write, 0, "5.txt");
    log = capture.text();
  }
  tellIoEpisodes(false);
  recordIoSuccess(IoOp::Write, "5.txt");
  const std::vector<std::string> expected = {
      "writes to 3.txt are failing: No space left on device (ENOSPC); ",
      "writes to 3.txt succeed again, after 2 failed (ENOSPC)",
      "writes to 3.txt are failing: Input/output error (EIO); ",
      "writes to 4.txt are failing: No space left on device (ENOSPC); ",
      "writes to 4.txt succeed again, after 1 failed (ENOSPC)",
      "writes to 3.txt succeed again, after 1 failed (EIO)",
      "writes to 5.txt are failing: the system took fewer bytes than it was given (short_write); "};
  std::vector<std::string> told;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find(" | Tavrin | ") + 12;
    const size_t semicolon = line.find("; ", start);
    told.push_back(semicolon == std::string::npos ? line.substr(start, line.rfind("\x1b[0m") - start)
                                                  : line.substr(start, semicolon + 2 - start));
  }
  EXPECT_EQ(told, expected) << log;
  EXPECT_FALSE(anyIoEpisodeOpen());
}

}  // namespace
