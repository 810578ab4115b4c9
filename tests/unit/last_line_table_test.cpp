// The hash table of the metadata indexes: every key finds its own record, whatever the
// keys' hashes, through growth, with the empty key and keys that are
// prefixes of one another.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/index/LastLineTable.h"

namespace {


// Each key is looked up, created, stamped with its position plus one, then read back through at,
// find and forEach once all keys are in, so growth in between must lose or swap nothing.
TEST(LastLineTable, EveryKeyKeepsItsOwnRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool sameHash;  // every key given one hash: all of them collide
  };
  std::vector<std::string> many;
  // Keys must be distinct within a case, since the first loop expects each to be absent: here
  // "key0" to "key4999".
  for (int i = 0; i < 5000; ++i) many.push_back("key" + std::to_string(i));
  const std::vector<Case> cases = {
      {"the empty key and prefixes", {"", "a", "ab", std::string("a\0", 2), "abc"}, false},
      {"the same, all colliding", {"", "a", "ab", std::string("a\0", 2), "abc"}, true},
      {"enough keys to grow several times", many, false},
      {"colliding keys through growth", std::vector<std::string>(many.begin(), many.begin() + 1500), true},
  };
  for (const Case& c : cases) {
    LastLineTable table;
    // With 42 for every key the hash tells nothing apart, so only comparing the key bytes can find
    // the right record.
    auto hashOf = [&c](const std::string& key) { return c.sameHash ? 42 : std::hash<std::string>{}(key); };
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // This has to come before at, which adds the key when it is missing.
      EXPECT_EQ(table.find(c.keys[i], hashOf(c.keys[i])), nullptr) << c.name << ": " << c.keys[i] << " not yet there";
      IndexRecord& record = table.at(c.keys[i], hashOf(c.keys[i]));
      EXPECT_EQ(record.offset, 0u) << c.name << ": " << c.keys[i] << " is new";
      // Counting from 1 keeps a stamped record distinct from a new one, whose offset is 0.
      record.offset = i + 1;
    }
    EXPECT_EQ(table.size(), c.keys.size()) << c.name;
    // In the colliding cases this key also hashes to 42, so a match on hash alone would wrongly
    // find a record.
    EXPECT_EQ(table.find("never stored", hashOf("never stored")), nullptr) << c.name;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(table.at(c.keys[i], hashOf(c.keys[i])).offset, i + 1) << c.name << ": " << c.keys[i];
      const IndexRecord* found = table.find(c.keys[i], hashOf(c.keys[i]));
      ASSERT_NE(found, nullptr) << c.name << ": " << c.keys[i];
      EXPECT_EQ(found->offset, i + 1) << c.name << ": " << c.keys[i];
    }
    std::map<std::string, uint64_t> seen;
    table.forEach([&](std::string_view key, const IndexRecord& record) { seen[std::string(key)] = record.offset; });
    EXPECT_EQ(seen.size(), c.keys.size()) << c.name;
    // A key forEach skipped would read as 0 here, which no stamp equals; operator[] also inserts
    // it, so the size is checked first.
    for (size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ(seen[c.keys[i]], i + 1) << c.name << ": " << c.keys[i];
  }
}

}  // namespace
