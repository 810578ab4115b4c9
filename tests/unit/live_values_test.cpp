// Reading every live value at once against the store's own read, key by
// key: over sound and damaged stores, LiveValues must find for each key the
// value or the failure that readValue finds.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KVStorage.h"
#include "Printable.h"
#include "StoreFixtures.h"
#include "StoreIndex.h"
#include "StoreValues.h"
#include "TestSupport.h"

namespace {

using kvtest::readFile;
using kvtest::writeFile;

// "a" and "h" live in 7.txt, "b" in 8.txt, "c" in 9.txt.
const std::vector<std::pair<std::string, std::string>> kPairs = {
    {"a", "hello"}, {"b", "fine"}, {"c", ""}, {"h", "world"}, {"a", "again"}};

// Replaces the byte at `at` of the file `path`.
void poke(const std::string& path, size_t at, char byte) {
  std::string bytes = readFile(path);
  bytes.at(at) = byte;
  writeFile(path, bytes);
}

TEST(LiveValues, FindsWhatReadValueFindsForEveryKey) {
  struct Case {
    const char* name;
    std::function<void()> damage;  // run in the store's directory
  };
  const std::vector<Case> cases = {
      {"a sound store", [] {}},
      {"a missing shard", [] { ASSERT_EQ(::unlink("7.txt"), 0); }},
      {"a FIFO as a shard", [] {
         ASSERT_EQ(::unlink("8.txt"), 0);
         ASSERT_EQ(::mkfifo("8.txt", 0644), 0);
       }},
      {"a directory as a shard", [] {
         ASSERT_EQ(::unlink("8.txt"), 0);
         ASSERT_EQ(::mkdir("8.txt", 0755), 0);
       }},
      {"a shard cut short", [] { ASSERT_EQ(::truncate("7.txt", 8), 0); }},
      {"a zero byte inside a value", [] { poke("7.txt", 2, '\0'); }},
      {"key bytes that do not match", [] { poke("8.txt", 0, 'x'); }},
      {"a record past the end in metadata", [] { writeFile("metadata.txt", readFile("metadata.txt") + "b:4:99:0\n"); }},
      {"the empty value at the very end", [] { writeFile("metadata.txt", readFile("metadata.txt") + "c:0:1:0\n"); }},
  };
  for (const Case& c : cases) {
    kvtest::ScratchDir dir;
    kvtest::storeOnce(dir.path(), kPairs);
    kvtest::WorkingDir in(dir.path());
    c.damage();
    FileService store;
    ASSERT_TRUE(store.getMetaData()) << c.name;
    storetool::StoreIndex index;
    ASSERT_TRUE(index.load(kMetadataPath, nullptr)) << c.name;
    const auto live = index.liveInOrder();
    const storetool::LiveValues values(live);
    ASSERT_EQ(live.size(), 4u) << c.name;
    for (size_t i = 0; i < live.size(); ++i) {
      const std::string key(live[i].key);
      std::string expected, expectedWhy, why;
      std::string_view value;
      const bool expectedFound = storetool::readLiveValue(*store.version(), key, expected, expectedWhy);
      const bool found = values.get(i, value, why);
      EXPECT_EQ(found, expectedFound) << c.name << ": key " << storetool::quoted(key) << ": " << why;
      if (found && expectedFound) {
        EXPECT_EQ(std::string(value), expected) << c.name << ": key " << key;
      } else if (!found && !expectedFound) {
        EXPECT_EQ(why, expectedWhy) << c.name << ": key " << key;
      }
    }
  }
}

}  // namespace
