// The console log: the exact bytes of a line as captured from std::cout, the
// four insertions a line is made of, and the thread identity text.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "logs/colorlog.h"

namespace {

// Logs through the real functions while std::cout is diverted, then compares the bytes that
// arrived with lines built here. Most tests log inside a CaptureStdout block, copy the text out
// before the block ends and check it afterwards; one installs its own stream buffer to see the
// separate insertions. The expected text contains the current thread's identity, so line() has to
// run on the thread that logged. The switch for operation lines outlives a single call, and the
// test that changes it turns it on again. The last tests check the identity text itself against
// the standard and POSIX ones.
const std::string kEsc = "\x1b";
const std::string kReset = kEsc + "[0m";

// The expected bytes of one line from the calling thread.
std::string line(const std::string& colour, const std::string& tag, const std::string& message) {
  // The reset comes before the line feed. For thread 7, tag T and message m, INFO gives ESC,
  // "[37mthread:7 | T | m", ESC, "[0m" and the line feed.
  return kEsc + colour + "thread:" + getThreadId() + " | " + tag + " | " + message + kReset + "\n";
}

TEST(ColorLogTest, ExactBytesOfEachLevel) {
  struct Case {
    const char* level;
    // The levels are called through this pointer, so each must stay a real function taking two
    // strings by value; a macro or another signature would not fit the table.
    void (*log)(std::string, std::string);
    const char* colour;
  };
  const std::vector<Case> cases = {
      {"INFO", INFO, "[37m"},
      {"ERROR", ERROR, "[31m"},
      {"WARN", WARN, "[34m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::string text;
    {
      kvtest::CaptureStdout capture;
      c.log("Tavrin", "Fetching metadata completed!");
      text = capture.text();
    }
    EXPECT_EQ(text, line(c.colour, "Tavrin", "Fetching metadata completed!"));
    // The format is spelled out once more without line(), so that a mistake in that helper cannot
    // hide one in the log.
    EXPECT_EQ(text, "\x1b" + std::string(c.colour) + "thread:" + getThreadId() +
                        " | Tavrin | Fetching metadata completed!\x1b[0m\n");
  }
}

// The lines of each operation go out only while they are on; the other
// lines of the same levels always do.
TEST(ColorLogTest, OperationLinesGoOutOnlyWhileOnAndTheOthersAlways) {
  struct Case {
    bool on;
    const char* expected;  // the messages that went out, in order, joined by "/"
  };
  const std::vector<Case> cases = {{true, "op info/op error/op appended/info/error/warn"},
                                   {false, "info/error/warn"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on ? "on" : "off");
    colorlog::setOperationLines(c.on);
    std::string text;
    {
      kvtest::CaptureStdout capture;
      OPERATION_INFO("LRUCache", "op ", "info");
      OPERATION_ERROR("LRUCache", "op ", "error");
      // This line takes the other route: it is composed into a string first and written in a
      // separate step, and it too must vanish while operation lines are off.
      std::string lines;
      colorlog::appendOperationLine(lines, colorlog::kInfoColour, colorlog::threadPrefix(), "LRUCache", "op ",
                                    "appended");
      colorlog::writeLines(lines);
      INFO("Tavrin", "info");
      ERROR("Tavrin", "error");
      WARN("Tavrin", "warn");
      text = capture.text();
    }
    // Turned on again before the checks, so that later tests in the same process do not inherit
    // the off state.
    colorlog::setOperationLines(true);
    std::string messages;
    // Cuts the message out of each line: from after the last " | " up to the reset. For "... |
    // info" the rest of the line is 8 bytes, less 4 for the reset, which leaves "info". This needs
    // a line feed at the end of every line and messages without " | ".
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      const size_t bar = text.rfind(" | ", end);
      messages += (messages.empty() ? "" : "/") + text.substr(bar + 3, end - bar - 3 - kReset.size());
      start = end + 1;
    }
    EXPECT_EQ(messages, c.expected) << text;
  }
}

TEST(ColorLogTest, LinesFollowEachOtherInCallOrder) {
  std::string text;
  {
    kvtest::CaptureStdout capture;
    INFO("LRUCache", "fetching value for key:k1");
    ERROR("LRUCache", "key not found:k1");
    WARN("Tavrin", "1 working async threads spawned");
    text = capture.text();
  }
  // One comparison of the whole capture also shows that nothing is written before, between or
  // after the three lines.
  EXPECT_EQ(text, line("[37m", "LRUCache", "fetching value for key:k1") + line("[31m", "LRUCache", "key not found:k1") +
                      line("[34m", "Tavrin", "1 working async threads spawned"));
}

TEST(ColorLogTest, EmptyTagAndMessageKeepBothSeparators) {
  std::string text;
  {
    kvtest::CaptureStdout capture;
    INFO("", "");
    text = capture.text();
  }
  // With nothing between them, the two separators meet and leave two blanks between the bars.
  EXPECT_EQ(text, "\x1b[37mthread:" + getThreadId() + " |  | \x1b[0m\n");
}

TEST(ColorLogTest, NothingIsTrimmedOrEscaped) {
  struct Case {
    const char* what;
    std::string tag;
    // A std::string and not a C string, because one message contains a zero byte that would
    // otherwise end it early.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a message with a line feed", "Tavrin", "first\nsecond"},
      {"a message ending in a line feed", "Tavrin", "ends\n"},
      {"a message beginning with a blank", "Tavrin", " Server listening on localhost:8081"},
      {"blanks and bars in tag and message", " a | b ", "| c |"},
      {"escape sequences in the message", "Tavrin", "\x1b[31mred\x1b[0m"},
      {"a carriage return and a tab", "T\tag", "m\r"},
      {"bytes from 0x80 up", "\xC3\xA9", "\xFF\xFE"},
      {"a zero byte in the message", "Tavrin", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    {
      kvtest::CaptureStdout capture;
      WARN(c.tag, c.message);
      text = capture.text();
    }
    EXPECT_EQ(text, "\x1b[34mthread:" + getThreadId() + " | " + c.tag + " | " + c.message + "\x1b[0m\n");
  }
  std::string text;
  {
    kvtest::CaptureStdout capture;
    WARN("Tavrin", " Server listening on localhost:8081");
    text = capture.text();
  }
  // One blank belongs to the separator and the other to the message itself.
  EXPECT_NE(text.find(" | Tavrin |  Server listening"), std::string::npos) << "two blanks after the second bar";
}

TEST(ColorLogTest, LongLineThenShortLinesCarryNothingOver) {
  // Much longer than its neighbours, so that if a buffer were reused without being cleared, its
  // remains would show in the short lines that follow.
  const std::string longMessage(10000, 'L');
  std::string text;
  {
    kvtest::CaptureStdout capture;
    INFO("Tavrin", "a somewhat longer first message");
    INFO("Tavrin", "short");
    WARN("Tavrin", longMessage);
    ERROR("T", "");
    INFO("LRUCache", "x");
    text = capture.text();
  }
  EXPECT_EQ(text, line("[37m", "Tavrin", "a somewhat longer first message") + line("[37m", "Tavrin", "short") +
                      line("[34m", "Tavrin", longMessage) + line("[31m", "T", "") + line("[37m", "LRUCache", "x"));
}

// A stream buffer that keeps every insertion apart: one chunk per sputn,
// one per character written through overflow, and a mark per flush.
class ChunkBuffer : public std::streambuf {
 public:
  std::vector<std::string> chunks;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Returning n reports everything as taken; a smaller count would put the stream in a bad state
    // and stop the insertions after it.
    chunks.emplace_back(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    // The buffer never sets up a put area, so every single character written arrives here. An eof
    // argument carries no character and adds no chunk.
    if (!traits_type::eq_int_type(c, traits_type::eof())) chunks.emplace_back(1, traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  // Runs when the stream is flushed. The mark is stored among the chunks, so the position of the
  // flush is checked as well as its presence.
  int sync() override {
    chunks.emplace_back("<flush>");
    return 0;
  }
};

TEST(ColorLogTest, LineIsColourTextResetLineFeedThenFlush) {
  ChunkBuffer buffer;
  std::streambuf* previous = std::cout.rdbuf(&buffer);
  ERROR("LFUCache", "key not found:k");
  // The old buffer must be back before the local one is destroyed, or std::cout would be left
  // pointing at a dead object.
  std::cout.rdbuf(previous);
  const std::vector<std::string> expected = {
      "\x1b[31m",
      "thread:" + getThreadId() + " | LFUCache | key not found:k",
      "\x1b[0m",
      "\n",
      "<flush>",
  };
  EXPECT_EQ(buffer.chunks, expected) << "four insertions, the composed text as one of them, then a flush";
}

TEST(ColorLogTest, LineFromAnotherThreadCarriesThatThreadsId) {
  std::string text, workerId;
  {
    kvtest::CaptureStdout capture;
    std::thread worker([&] {
      workerId = getThreadId();
      INFO("LRUCache", "from the worker");
    });
    // Joining here fixes the order of the two lines and makes workerId ready to be read by this
    // thread.
    worker.join();
    INFO("LRUCache", "from the main thread");
    text = capture.text();
  }
  EXPECT_NE(workerId, getThreadId());
  EXPECT_EQ(text, "\x1b[37mthread:" + workerId + " | LRUCache | from the worker\x1b[0m\n" +
                      line("[37m", "LRUCache", "from the main thread"));
}

// ---------------------------------------------------------------------------
// getThreadId

bool plainDecimal(const std::string& text) {
  // The largest unsigned 64-bit number, 18446744073709551615, has 20 digits.
  if (text.empty() || text.size() > 20) return false;
  // A lone "0" passes, but a number padded with zeros does not.
  if (text.size() > 1 && text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

TEST(ThreadIdTest, IsTheDecimalStdThreadIdText) {
  std::ostringstream out;
  out << std::this_thread::get_id();
  EXPECT_EQ(getThreadId(), out.str());
  EXPECT_TRUE(plainDecimal(getThreadId())) << "'" << getThreadId() << "'";
  // On Linux the text is the native POSIX handle as an unsigned 64-bit number.
  EXPECT_EQ(getThreadId(), std::to_string(static_cast<uint64_t>(::pthread_self())));
}

TEST(ThreadIdTest, SameForTwoCallsOnOneThread) {
  const std::string first = getThreadId();
  EXPECT_EQ(getThreadId(), first);
  std::string a, b;
  std::thread worker([&] {
    a = getThreadId();
    b = getThreadId();
  });
  worker.join();
  EXPECT_EQ(a, b);
  // Another thread asking for its own identity in between must not change the answer here.
  EXPECT_EQ(getThreadId(), first);
}

TEST(ThreadIdTest, DifferentOnTwoLiveThreads) {
  // Both workers are alive when each takes its identity, so the system cannot
  // have reused one thread's handle for the other.
  std::atomic<int> arrived{0};
  std::atomic<bool> release{false};
  std::string ids[2], streamed[2];
  auto body = [&](int i) {
    // Each worker writes only the slots of its own index, so the arrays need no lock.
    ids[i] = getThreadId();
    std::ostringstream out;
    out << std::this_thread::get_id();
    streamed[i] = out.str();
    // Counted only after both slots are filled. The worker then spins, which keeps it alive until
    // the other worker and the main thread have taken their identities.
    arrived.fetch_add(1);
    while (!release.load()) std::this_thread::yield();
  };
  std::thread first(body, 0), second(body, 1);
  while (arrived.load() < 2) std::this_thread::yield();
  const std::string mainId = getThreadId();
  // Has to come before the joins: the workers spin until it is set, so joining first would wait
  // forever.
  release.store(true);
  first.join();
  second.join();
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], mainId);
  EXPECT_NE(ids[1], mainId);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ids[i], streamed[i]);
    EXPECT_TRUE(plainDecimal(ids[i])) << "'" << ids[i] << "'";
  }
}

}  // namespace
