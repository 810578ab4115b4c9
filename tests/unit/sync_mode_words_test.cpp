// The SYNC setting's words: the three that name a mode, as the configuration
// file may end its lines, and the codes they travel as through the
// configuration map (a missing setting reads as 0: no). And everysec's
// rounds that take too long: counted each, logged once per episode.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>
#include <string>

#include "TestSupport.h"
#include "store/durability/StoreSync.h"
#include "store/durability/SyncMode.h"
#include "store/durability/Syncer.h"

namespace {

struct WordCase {
  const char* word;
  std::optional<SyncMode> mode;
};

TEST(SyncModeWords, NameTheirModeOrNone) {
  const WordCase cases[] = {
      {"no", SyncMode::No},
      {"everysec", SyncMode::EverySecond},
      {"always", SyncMode::Always},
      {"always\r", SyncMode::Always},  // a file written with CRLF line ends
      {"everysec  ", SyncMode::EverySecond},
      {"", std::nullopt},
      {"Always", std::nullopt},
      {" always", std::nullopt},
      {"every sec", std::nullopt},
      {"yes", std::nullopt},
      {"1", std::nullopt},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(std::string("'") + c.word + "'");
    EXPECT_EQ(parseSyncMode(c.word), c.mode);
    const int32_t code = syncModeCode(c.word);
    EXPECT_EQ(syncModeFromCode(code), c.mode);
    if (c.mode) {
      EXPECT_EQ(parseSyncMode(syncModeName(*c.mode)), c.mode);
    }
  }
  EXPECT_EQ(syncModeFromCode(0), SyncMode::No) << "a missing setting";
  EXPECT_EQ(syncModeFromCode(kBadSyncCode), std::nullopt);
  EXPECT_EQ(syncModeFromCode(3), std::nullopt);
}

// The rounds' durations come from a clock of the test's: each round reads
// it twice, before and after its syncs.
TEST(SyncerRounds, ASlowEpisodeIsLoggedOnceAndEachSlowRoundCounted) {
  kvtest::ScratchDir scratch;
  kvtest::WorkingDir in(scratch.path());
  std::string why;
  ASSERT_TRUE(StoreSync::process().configure(SyncMode::EverySecond, false, why)) << why;
  using namespace std::chrono_literals;
  const std::vector<std::chrono::milliseconds> rounds = {100ms, 2500ms, 3000ms, 2100ms, 50ms, 2001ms, 2000ms};
  std::vector<std::chrono::steady_clock::time_point> readings;
  std::chrono::steady_clock::time_point t{};
  for (auto took : rounds) {
    readings.push_back(t);
    readings.push_back(t + took);
    t += took + 1s;
  }
  size_t next = 0;
  Syncer syncer(StoreSync::process(), Syncer::kInterval, [&] { return readings.at(next++); });
  kvtest::CaptureStdout log;
  for (size_t i = 0; i < rounds.size(); ++i) syncer.round();
  const std::string text = log.text();
  EXPECT_EQ(syncer.slowRounds(), 4u);  // 2500, 3000, 2100 and 2001 ms; 2000 ms is not above the bound
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("syncing the store took", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << "one line per episode:\n" << text;
  EXPECT_NE(text.find("syncing the store took 2.5 s"), std::string::npos) << text;
  EXPECT_NE(text.find("syncing the store took 2.0 s"), std::string::npos) << text;
  ASSERT_TRUE(StoreSync::process().configure(SyncMode::No, false, why)) << why;
}

}  // namespace
