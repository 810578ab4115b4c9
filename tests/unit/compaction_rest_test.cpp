// The automatic compaction's rest between runs: nine times a successful
// run's duration, at least the one-second look; a minute after a failure,
// doubling with each failure in a row up to an hour, afresh after a success.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "compaction/CompactionSchedulerRest.h"

namespace {

using namespace std::chrono_literals;

TEST(CompactionSchedulerRest, ASuccessfulRunRestsNineTimesItsDurationAndAtLeastOneLook) {
  struct Case {
    std::chrono::duration<double> took;
    std::chrono::milliseconds rest;
  };
  const std::vector<Case> cases = {
      {0s, 1000ms},                  // an empty store: the look itself
      {-1ms, 1000ms},                // a clock that stepped back is no run at all
      {50ms, 1000ms},                // 450 ms: below the look
      {111ms, 1000ms},               // 999 ms
      {112ms, 1008ms},               // the first run whose rest is above the look
      {0.1234567s, 1112ms},          // rounded up to a whole millisecond
      {2s, 18s},
      {10min, 90min},                // no ceiling: a tenth of the time at most
  };
  for (const Case& c : cases) {
    CompactionSchedulerRest rest;
    EXPECT_EQ(rest.afterSuccess(c.took).count(), c.rest.count()) << "a run of " << c.took.count() << " s";
  }
}

TEST(CompactionSchedulerRest, FailuresInARowDoubleTheWaitUpToAnHourAndASuccessStartsAfresh) {
  // 'f' a failed run, 's' a successful one of 2 s; the waits they get, in s.
  struct Case {
    std::string runs;
    std::vector<long> waits;
  };
  const std::vector<Case> cases = {
      {"f", {60}},
      {"fff", {60, 120, 240}},
      {"fffffffff", {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}},
      {"ffsf", {60, 120, 18, 60}},
      {"sff", {18, 60, 120}},
  };
  for (const Case& c : cases) {
    CompactionSchedulerRest rest;
    std::vector<long> waits;
    for (char run : c.runs) {
      if (run == 'f') {
        waits.push_back(static_cast<long>(rest.afterFailure().count()));
      } else {
        waits.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(rest.afterSuccess(2s)).count()));
      }
    }
    EXPECT_EQ(waits, c.waits) << "runs " << c.runs;
  }
}

}  // namespace
