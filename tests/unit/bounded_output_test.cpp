// BoundedOutput, the server's standard output: the way it keeps a write
// within its bound for each kind of descriptor, without making the
// description it shares with others non-blocking; a reader that stops costs
// lines, dropped whole and counted, and the count is told before the next
// line once the reader reads again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "logs/BoundedOutput.h"

namespace {

using namespace std::chrono_literals;

// Two connected descriptors of one kind: the output writes to `writer`,
// the test reads `reader`.
struct Ends {
  int writer = -1;
  int reader = -1;
  ~Ends() {
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
  }
};

// A pipe of one page, or of the system's default size (64 KiB).
void makePipe(Ends& ends, bool onePage) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ends.reader = fds[0];
  ends.writer = fds[1];
  if (onePage) ::fcntl(ends.writer, F_SETPIPE_SZ, 4096);
}

void makeSocketPair(Ends& ends) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ends.reader = fds[0];
  ends.writer = fds[1];
  int small = 4096;
  ::setsockopt(ends.writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

// Everything `fd` holds now, without waiting.
std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

struct Kind {
  const char* name;
  std::function<void(Ends&)> make;
  const char* method;
  size_t lineBytes;  // of each line's text
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"a pipe", [](Ends& e) { makePipe(e, true); }, "own non-blocking description", 200},
      // Lines longer than PIPE_BUF, which a pipe may take in part.
      {"a pipe, long lines", [](Ends& e) { makePipe(e, false); }, "own non-blocking description", 6000},
      {"a stream socket", makeSocketPair, "send(MSG_DONTWAIT)", 200},
  };
  return all;
}

std::string line(int i, size_t bytes = 200) {
  return "\x1b[37mline " + std::to_string(i) + " " + std::string(bytes, 'x') + "\x1b[0m";
}

// Fresh ends of a kind, an output with a 5 ms bound on the writer and a
// stream on it; the ends go last.
struct Rig {
  explicit Rig(const Kind& kind) {
    kind.make(ends);
    output = std::make_unique<BoundedOutput>(ends.writer, 5ms, "Test");
    out = std::make_unique<std::ostream>(output.get());
  }
  Ends ends;
  std::unique_ptr<BoundedOutput> output;
  std::unique_ptr<std::ostream> out;
};

TEST(BoundedOutput, KeepsWritesWithinItsBoundWithoutMakingTheSharedDescriptionNonBlocking) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    Rig rig(kind);
    EXPECT_STREQ(rig.output->method(), kind.method);
    for (int i = 0; i < 200; ++i) *rig.out << line(i, kind.lineBytes) << std::endl;
    EXPECT_EQ(::fcntl(rig.ends.writer, F_GETFL) & O_NONBLOCK, 0) << "the description others share turned non-blocking";
    EXPECT_GT(rig.output->droppedLines(), 0u) << "nobody read, yet every line went out";
  }
  kvtest::ScratchDir dir;
  const int file = ::open((dir.path() + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  {
    BoundedOutput output(file, 5ms, "Test");
    EXPECT_STREQ(output.method(), "direct");
    std::ostream out(&output);
    for (int i = 0; i < 200; ++i) out << line(i) << std::endl;
    EXPECT_EQ(output.droppedLines(), 0u) << "a file takes every line";
  }
  ::close(file);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += line(i) + "\n";
  EXPECT_EQ(kvtest::readFile(dir.path() + "/log"), expected);
}

TEST(BoundedOutput, DropsWholeLinesWhileTheReaderStopsAndTellsHowManyBeforeTheNextLine) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    Rig rig(kind);
    std::ostream& out = *rig.out;
    const BoundedOutput& output = *rig.output;
    const int reader = rig.ends.reader;
    constexpr int kLines = 300;
    std::string read;
    for (int i = 0; i < kLines; ++i) out << line(i, kind.lineBytes) << std::endl;
    read += drain(reader);
    // Twice: stopping and coming back works again after a notice went out.
    for (int i = 0; i < kLines; ++i) out << line(kLines + i, kind.lineBytes) << std::endl;
    read += drain(reader);
    out << line(2 * kLines, kind.lineBytes) << std::endl;
    read += drain(reader);

    // Every line read is whole: one of ours or a notice.
    const std::regex ours("\x1b\\[37mline ([0-9]+) x{" + std::to_string(kind.lineBytes) + "}\x1b\\[0m");
    static const std::regex notice(
        "\x1b\\[34mthread:[0-9]+ \\| Test \\| dropped ([0-9]+) log lines: standard output did not take them within 5 "
        "ms\x1b\\[0m");
    uint64_t ourLines = 0, told = 0;
    int last = -1;
    size_t start = 0;
    while (start < read.size()) {
      const size_t end = read.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "a line without its end: " << read.substr(start, 80);
      const std::string text = read.substr(start, end - start);
      std::smatch m;
      if (std::regex_match(text, m, ours)) {
        const int n = std::stoi(m[1]);
        EXPECT_GT(n, last) << "out of order";
        last = n;
        ++ourLines;
      } else {
        ASSERT_TRUE(std::regex_match(text, m, notice)) << "not a whole line: " << text.substr(0, 80);
        told += std::stoull(m[1]);
      }
      start = end + 1;
    }
    EXPECT_EQ(last, 2 * kLines) << "the line after the reader came back went out";
    EXPECT_GT(told, 0u);
    EXPECT_EQ(told, output.droppedLines()) << "every dropped line is told";
    EXPECT_EQ(ourLines + output.droppedLines(), static_cast<uint64_t>(2 * kLines + 1)) << "each line out or dropped";
  }
}

}  // namespace
