// The store tool's index against the server's loader: over every kind of
// metadata file, including damaged ones and histories long enough to be
// loaded by several threads, StoreIndex must know exactly the records that
// FileService::getMetaData loads.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "KVStorage.h"
#include "StoreFixtures.h"
#include "StoreIndex.h"
#include "TestSupport.h"
#include "store/format/RecordCheck.h"

namespace {

using Records = std::map<std::string, std::tuple<uint64_t, int32_t, bool>>;

// What the server's loader holds: the records of the live keys (it keeps
// none for deleted ones) and its totals.
struct ServerIndex {
  Records live;
  StoreStats stats;
};

ServerIndex serverIndex(bool checkShards = false) {
  FileService store;
  EXPECT_TRUE(store.getMetaData(nullptr, checkShards));
  ServerIndex index;
  store.fileMetaDataMap.forEach([&](std::string_view key, const FileMetaData& r) {
    index.live[std::string(key)] = {r.offset, r.val_size, r.deleted};
  });
  index.stats = store.stats();
  return index;
}

// The index's records, the live ones as liveInOrder gives them, which must
// come sorted.
Records toolRecords(const storetool::StoreIndex& index, std::vector<std::string>& liveOrder) {
  Records records;
  for (const auto& entry : index.liveInOrder()) {
    records[std::string(entry.key)] = {entry.record.offset, entry.record.val_size, entry.record.deleted};
    liveOrder.push_back(std::string(entry.key));
  }
  return records;
}

// A long history of lines over `keys` keys, some malformed.
std::string randomHistory(unsigned seed, unsigned keys) {
  std::mt19937 random(seed);
  std::string text;
  for (unsigned i = 0; i < keys * 10; ++i) {
    const std::string key = "k" + std::to_string(random() % keys);
    switch (random() % 20) {
      case 0: text += key + ":x:1:0\n"; break;  // malformed
      case 1: text += key + ":1:2\n"; break;    // too few fields
      default:
        text += key + ":" + std::to_string(random() % 256) + ":" + std::to_string(random() % 100000) + ":" +
                (random() % 4 == 0 ? "1" : "0") + "\n";
    }
  }
  return text;
}

TEST(StoreIndex, KnowsExactlyWhatTheServersLoaderLoads) {
  struct Case {
    const char* name;
    std::string metadata;
  };
  const std::string k255(255, 'k');
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"one line", "a:5:1:0\n"},
      {"the last line of a key wins", "a:5:1:0\na:5:1:1\na:2:7:0\nb:1:3:0\nb:1:3:1\n"},
      {"malformed lines skipped", "a:5:1:0\na:x:1:1\n:1:0:0\nb::1:0\nc:1:\n\nnofields\nd:300:1:0\n"},
      {"the deleted field's whole rest", "a:1:1:0:0\nb:1:1:\nc:1:1:0\n"},
      {"a torn last line skipped", "a:5:1:0\na:5:1:1"},
      {"255-byte key and one too long", k255 + ":1:0:0\n" + k255 + "k:1:0:0\n"},
      {"bytes from 0x80 in keys", "\xC3\xA9:1:2:0\n\xFF:1:1:0\n"},
      {"a long random history", randomHistory(1, 3000)},
      {"a history of more keys than the tables first hold", randomHistory(2, 40000)},
      // Over 4 MB: read once and handed to several loader threads, which
      // must keep the reader's rule for an overlong line and a torn end.
      {"a large history with an overlong line and a torn end",
       randomHistory(3, 40000) + "k1:1:1:" + std::string(70000, '0') + "\n" + randomHistory(4, 40000) + "k2:5:5:0"},
  };
  for (const Case& c : cases) {
    kvtest::ScratchDir dir;
    kvtest::writeFile(dir.path() + "/metadata.txt", c.metadata);
    kvtest::WorkingDir in(dir.path());
    const ServerIndex server = serverIndex();
    storetool::StoreIndex index;
    std::string why;
    ASSERT_TRUE(index.load(kMetadataPath, &why)) << c.name << ": " << why;
    std::vector<std::string> liveOrder;
    Records live = toolRecords(index, liveOrder);
    EXPECT_EQ(live, server.live) << c.name;
    EXPECT_TRUE(std::is_sorted(liveOrder.begin(), liveOrder.end())) << c.name;
    EXPECT_EQ(index.liveKeys(), server.live.size()) << c.name;
    // The server's totals, kept as it loads, against a count from the
    // tool's records and the file itself.
    uint64_t liveBytes = 0;
    for (const auto& [key, record] : live) liveBytes += key.size() + static_cast<uint64_t>(std::get<1>(record));
    EXPECT_EQ(server.stats.liveKeys, index.liveKeys()) << c.name;
    EXPECT_EQ(server.stats.deletedKeys, index.deletedKeys()) << c.name;
    EXPECT_EQ(server.stats.liveRecordBytes, liveBytes) << c.name;
    EXPECT_EQ(server.stats.metadataLines, static_cast<uint64_t>(std::count(c.metadata.begin(), c.metadata.end(), '\n')))
        << c.name;
  }
}

// Over shards cut short or overwritten at random places, the tool's index
// with the store's RecordCheck holds what a server's start serves: every
// key's latest line whose record is whole. A key none of whose lines counts
// is the one the tool lists apart (passedOver), a key served from an earlier
// line the one servedEarlierInOrder names.
TEST(StoreIndex, OverShardsThatDoNotHoldEveryRecordItServesWhatTheServersStartServes) {
  size_t unservableKeys = 0, earlierKeys = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    kvtest::ScratchDir dir;
    kvtest::writeRandomHistory(dir.path(), seed, 400, 60);
    std::mt19937 random(seed);
    auto files = kvtest::filesOf(dir.path());
    for (auto& [name, bytes] : files) {
      if (name == "metadata.txt" || bytes.empty()) continue;
      switch (random() % 4) {
        case 0: bytes.resize(random() % bytes.size()); break;                  // cut short
        case 1: bytes[random() % bytes.size()] = '\0'; break;                 // a zero byte
        case 2: bytes[random() % bytes.size()] ^= 0x20; break;                 // a byte changed
        default: break;                                                        // as written
      }
    }
    kvtest::restoreFiles(dir.path(), files);
    kvtest::WorkingDir in(dir.path());
    const ServerIndex server = serverIndex(/*checkShards=*/true);
    RecordCheck shards;
    shards.openAll(AT_FDCWD);
    storetool::StoreIndex index;
    std::string why;
    ASSERT_TRUE(index.load(kMetadataPath, &why, MetadataReader::kToEnd, &shards)) << why;
    EXPECT_EQ(index.unreadableShards(), "");
    Records served;
    size_t unservable = 0;
    for (const auto& entry : index.liveInOrder()) {
      if (entry.passedOver) {
        ++unservable;
        EXPECT_FALSE(shards.holds(entry.key, entry.record.offset, entry.record.val_size)) << entry.key;
        EXPECT_EQ(server.live.count(std::string(entry.key)), 0u) << entry.key;
        continue;
      }
      served[std::string(entry.key)] = {entry.record.offset, entry.record.val_size, entry.record.deleted};
    }
    EXPECT_EQ(served, server.live);
    EXPECT_EQ(index.liveKeys(), server.live.size() + unservable);
    unservableKeys += unservable;
    for (const auto& entry : index.servedEarlierInOrder()) {
      ++earlierKeys;
      const auto it = server.live.find(std::string(entry.key));
      if (entry.record.deleted) {
        EXPECT_EQ(it, server.live.end()) << entry.key;
      } else {
        ASSERT_NE(it, server.live.end()) << entry.key;
        EXPECT_EQ(std::get<0>(it->second), entry.record.offset) << entry.key;
      }
    }
  }
  // The damage reached both kinds of key.
  EXPECT_GT(unservableKeys, 0u);
  EXPECT_GT(earlierKeys, 0u);
}

TEST(StoreIndex, AMissingFileIsAnEmptyStoreAndAnUnreadableOneFails) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir in(dir.path());
  storetool::StoreIndex empty;
  std::string why;
  EXPECT_TRUE(empty.load(kMetadataPath, &why)) << why;
  EXPECT_EQ(empty.liveKeys() + empty.deletedKeys(), 0u);
  for (const auto& stand : kvtest::everyStand()) {
    kvtest::ScratchDir other;
    kvtest::WorkingDir inOther(other.path());
    kvtest::makeStand(other.path() + "/metadata.txt", stand.stand);
    storetool::StoreIndex index;
    why.clear();
    EXPECT_FALSE(index.load(kMetadataPath, &why)) << kvtest::describe(stand.stand);
    EXPECT_EQ(why, stand.reason) << kvtest::describe(stand.stand);
  }
}

}  // namespace
