// SLOW_CALL_MS: which calls are slow, the line each gets (the method, the
// key's length, the time; never the key or the value) and their counts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "logs/colorlog.h"
#include "metrics/SlowCalls.h"

namespace {

using namespace std::chrono_literals;

struct SlowCase {
  const char* name;
  std::chrono::milliseconds threshold;
  CallMethod method;
  size_t keyBytes;
  std::chrono::nanoseconds elapsed;
  std::string line;  // the WARN line's message; empty: none
};

TEST(SlowCalls, OnlyCallsLongerThanTheSettingAreToldAndCounted) {
  const std::vector<SlowCase> cases = {
      {"off", 0ms, CallMethod::Get, 3, 10s, ""},
      {"below", 100ms, CallMethod::Get, 3, 99ms, ""},
      {"exactly the setting", 100ms, CallMethod::Put, 3, 100ms, ""},
      {"above", 100ms, CallMethod::Put, 12, 152400us, "slow call: PutValues, key of 12 bytes, took 152.4 ms (SLOW_CALL_MS 100)"},
      {"a del, an empty key", 1ms, CallMethod::Del, 0, 1500us, "slow call: DelValue, key of 0 bytes, took 1.5 ms (SLOW_CALL_MS 1)"},
  };
  SlowCalls& slow = SlowCalls::process();
  for (const SlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    slow.setThreshold(c.threshold);
    const uint64_t before = slow.count(c.method);
    std::string text;
    {
      kvtest::CaptureStdout capture;
      slow.judge(c.method, c.keyBytes, c.elapsed);
      text = capture.text();
    }
    if (c.line.empty()) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(slow.count(c.method), before);
    } else {
      EXPECT_EQ(text, "\x1b[34mthread:" + getThreadId() + " | Tavrin | " + c.line + "\x1b[0m\n");
      EXPECT_EQ(slow.count(c.method), before + 1);
    }
  }
  slow.setThreshold(0ms);
}

}  // namespace
