// The SYNC setting's words: the three that name a mode, as the configuration
// file may end its lines, and the codes they travel as through the
// configuration map (a missing setting reads as 0: no).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/SyncMode.h"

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

}  // namespace
