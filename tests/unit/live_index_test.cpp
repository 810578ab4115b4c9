// The server's metadata index: its two tables against plain standard
// containers over long random runs (growth, removal with runs of colliding
// slots, the empty key and keys of 255 bytes), and the store's totals kept
// through every change against a count from scratch, for a single-part index
// and for one loaded by several threads, through FileService and through a
// cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KVStorage.h"
#include "TestSupport.h"
#include "kvcache/LRUCache.h"
#include "logs/colorlog.h"
#include "store/index/KeyHashSet.h"
#include "store/index/LiveIndex.h"
#include "store/index/LiveKeyTable.h"

namespace {

std::string recordText(const std::optional<IndexRecord>& record) {
  if (!record) return "none";
  return std::to_string(record->val_size) + ":" + std::to_string(record->offset) + (record->deleted ? ":1" : ":0");
}

// Keys of every shape the store takes: the empty one, one byte, 255 bytes,
// bytes from 0x80, and many short ones to make the table grow.
std::vector<std::string> keyPool(size_t count) {
  std::vector<std::string> keys = {"", "a", std::string(255, 'k'), "\xC3\xA9", std::string("a\0b", 3)};
  for (size_t i = keys.size(); i < count; ++i) keys.push_back("key" + std::to_string(i));
  return keys;
}

TEST(LiveKeyTable, AgreesWithAMapThroughInsertsUpdatesAndErases) {
  struct Case {
    const char* name;
    size_t keys;
    int eraseOneIn;  // an operation erases with chance 1 in this
  };
  for (const Case& c : {Case{"few keys, many updates", 20, 4}, Case{"growth with rare erases", 20000, 10},
                        Case{"as many erases as sets", 5000, 2}, Case{"emptied and filled again", 3, 2}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> keys = keyPool(c.keys);
    std::mt19937 random(7);
    LiveKeyTable table;
    std::map<std::string, IndexRecord> model;
    for (int op = 0; op < 60000; ++op) {
      const std::string& key = keys[random() % keys.size()];
      const uint64_t hash = keyHash(key);
      if (random() % c.eraseOneIn == 0) {
        const auto erased = table.erase(key, hash);
        auto it = model.find(key);
        ASSERT_EQ(erased.has_value(), it != model.end()) << "erase of '" << key << "'";
        if (erased) {
          EXPECT_EQ(*erased, it->second.val_size);
          model.erase(it);
        }
      } else {
        IndexRecord record;
        record.offset = op % 3 == 0 ? UINT64_MAX - static_cast<uint64_t>(op) : static_cast<uint64_t>(op);
        record.val_size = static_cast<int32_t>(random() % 256);
        const LiveKeyTable::Replaced replaced = table.set(key, hash, record.offset, record.val_size);
        auto it = model.find(key);
        ASSERT_EQ(replaced.inserted, it == model.end()) << "set of '" << key << "'";
        if (!replaced.inserted) {
          EXPECT_EQ(replaced.previousValSize, it->second.val_size);
        }
        model[key] = record;
      }
      ASSERT_EQ(table.size(), model.size());
    }
    // Every key, held or not, finds exactly what the map says.
    for (const std::string& key : keys) {
      auto it = model.find(key);
      EXPECT_EQ(recordText(table.find(key, keyHash(key))),
                recordText(it == model.end() ? std::nullopt : std::optional<IndexRecord>(it->second)))
          << "key '" << key << "'";
    }
    std::map<std::string, IndexRecord> walked;
    table.forEach([&](std::string_view key, const IndexRecord& record) {
      EXPECT_TRUE(walked.emplace(std::string(key), record).second) << "key visited twice: " << key;
    });
    EXPECT_EQ(walked.size(), model.size());
  }
}

TEST(KeyHashSet, AgreesWithASetAlsoWhenEveryHashSharesItsHomeSlot) {
  struct Case {
    const char* name;
    int shift;  // hashes are i << shift: from 20 on, all share their low bits
  };
  for (const Case& c : {Case{"spread hashes", 0}, Case{"colliding home slots", 20}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(11);
    KeyHashSet set;
    std::set<uint64_t> model;
    for (int op = 0; op < 40000; ++op) {
      const uint64_t hash = (2 + random() % 3000) << c.shift;
      if (random() % 3 == 0) {
        ASSERT_EQ(set.erase(hash), model.erase(hash) == 1) << "erase " << hash;
      } else {
        ASSERT_EQ(set.insert(hash), model.insert(hash).second) << "insert " << hash;
      }
      ASSERT_EQ(set.size(), model.size());
    }
    for (uint64_t i = 0; i < 3002; ++i) EXPECT_EQ(set.contains(i << c.shift), model.count(i << c.shift) == 1) << i;
  }
}

// What the store holds by a count from scratch, from the last operation of
// each key and the lines written.
StoreStats countedStats(const std::map<std::string, std::optional<std::string>>& last, uint64_t lines) {
  StoreStats stats;
  for (const auto& [key, value] : last) {
    if (value) {
      ++stats.liveKeys;
      stats.liveRecordBytes += key.size() + value->size();
    } else {
      ++stats.deletedKeys;
    }
  }
  stats.metadataLines = lines;
  return stats;
}

std::string statsText(const StoreStats& s) {
  return "live " + std::to_string(s.liveKeys) + ", deleted " + std::to_string(s.deletedKeys) + ", lines " +
         std::to_string(s.metadataLines) + ", live bytes " + std::to_string(s.liveRecordBytes);
}

TEST(LiveIndex, TotalsFollowEveryChangeAndAgreeWithTheNextLoad) {
  struct Case {
    const char* name;
    size_t preloadedKeys;  // keys written before the first load; enough of them
                           // make the load take several threads and parts
  };
  for (const Case& c : {Case{"an index of one part", 0}, Case{"an index loaded in parts", 200000}}) {
    SCOPED_TRACE(c.name);
    kvtest::ScratchDir dir;
    kvtest::WorkingDir in(dir.path());
    std::map<std::string, std::optional<std::string>> last;
    {
      // Lines of keys whose values nobody reads: the totals only count them.
      std::string lines;
      for (size_t i = 0; i < c.preloadedKeys; ++i) {
        const std::string key = "preloaded-key-" + std::to_string(i);
        const bool deleted = i % 7 == 0;
        lines += key + ":16:" + std::to_string(i * 31) + (deleted ? ":1\n" : ":0\n");
        if (deleted) {
          last[key] = std::nullopt;
        } else {
          last[key] = std::string(16, 'v');
        }
      }
      kvtest::writeFile(kMetadataPath, lines);
    }
    FileService store;
    ASSERT_TRUE(store.getMetaData());
    uint64_t lines = c.preloadedKeys;
    ASSERT_EQ(statsText(store.stats()), statsText(countedStats(last, lines)));

    const std::vector<std::string> keys = {"", "a", "b", std::string(255, 'k'), "preloaded-key-1",
                                           "preloaded-key-7", "preloaded-key-14", "new"};
    std::mt19937 random(3);
    for (int op = 0; op < 300; ++op) {
      const std::string& key = keys[random() % keys.size()];
      if (random() % 3 == 0) {
        const bool wasLive = last.count(key) && last[key];
        ASSERT_EQ(store.popKeyFile(key), wasLive ? 1 : 0) << "del " << key;
        if (wasLive) {
          last[key] = std::nullopt;
          ++lines;
        }
      } else {
        const std::string value(random() % 256, 'x');
        ASSERT_EQ(store.pushKeyFile(key, value), 1) << "put " << key;
        last[key] = value;
        ++lines;
      }
      ASSERT_EQ(statsText(store.stats()), statsText(countedStats(last, lines)))
          << "after operation " << op << " on " << key;
    }
    const std::string meta = kvtest::readFile(kMetadataPath);
    EXPECT_EQ(static_cast<uint64_t>(std::count(meta.begin(), meta.end(), '\n')), lines);
    FileService reloaded;
    ASSERT_TRUE(reloaded.getMetaData());
    EXPECT_EQ(statsText(reloaded.stats()), statsText(store.stats()));
  }
}

TEST(LiveIndex, AFailedLoadLeavesItEmptyAndAMoveLeavesTheSourceEmpty) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir in(dir.path());
  kvtest::writeFile(kMetadataPath, "a:1:1:0\nb:1:2:1\n");
  LiveIndex index;
  ASSERT_TRUE(index.load(kMetadataPath, nullptr));
  EXPECT_EQ(recordText(index.find("a")), "1:1:0");
  EXPECT_TRUE(index.isDeleted("b"));

  LiveIndex moved = std::move(index);
  EXPECT_EQ(recordText(moved.find("a")), "1:1:0");
  EXPECT_EQ(statsText(moved.stats()), "live 1, deleted 1, lines 2, live bytes 2");
  EXPECT_EQ(recordText(index.find("a")), "none") << "the source of a move holds nothing";
  EXPECT_EQ(statsText(index.stats()), "live 0, deleted 0, lines 0, live bytes 0");
  index.setLive("c", 5, 3);  // and is usable again
  EXPECT_EQ(recordText(index.find("c")), "3:5:0");

  std::filesystem::remove(kMetadataPath);
  std::filesystem::create_directory(kMetadataPath);
  std::string why;
  EXPECT_FALSE(moved.load(kMetadataPath, &why));
  EXPECT_EQ(why, "Is a directory");
  EXPECT_EQ(recordText(moved.find("a")), "none");
  EXPECT_EQ(statsText(moved.stats()), "live 0, deleted 0, lines 0, live bytes 0");
}

TEST(LiveIndex, ACacheReportsTheTotalsOfItsStorage) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir in(dir.path());
  kvtest::CaptureStdout quiet;  // the cache logs every call
  ASSERT_EQ(FileService().pushKeyFile("stored", "before"), 1);
  LRUCache cache(1);
  EXPECT_EQ(statsText(cache.storeStats()), "live 1, deleted 0, lines 1, live bytes 12");
  cache.put("a", "xyz");
  EXPECT_EQ(statsText(cache.storeStats()), "live 2, deleted 0, lines 2, live bytes 16");
  // A miss answered from storage is written again: one line more, the same keys.
  EXPECT_EQ(cache.get("stored"), "before");
  EXPECT_EQ(statsText(cache.storeStats()), "live 2, deleted 0, lines 3, live bytes 16");
  cache.del("a");
  EXPECT_EQ(statsText(cache.storeStats()), "live 1, deleted 1, lines 4, live bytes 12");
  EXPECT_EQ(cache.del("a"), "key not found");
  EXPECT_EQ(statsText(cache.storeStats()), "live 1, deleted 1, lines 4, live bytes 12");
  cache.put("a", "back");
  EXPECT_EQ(statsText(cache.storeStats()), "live 2, deleted 0, lines 5, live bytes 17");
}

}  // namespace
