// StoreWriter against pushKeyFile: the same pairs in the same order must
// leave the same files, byte for byte, whatever the keys and values, and a
// pair pushKeyFile refuses is refused with its reason.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "KVStorage.h"
#include "Printable.h"
#include "StoreFixtures.h"
#include "TestSupport.h"
#include "store/directory/StoreWriter.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A directory descriptor closed at the end of the scope.
struct DirFd {
  explicit DirFd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirFd() { ::close(fd); }
  int fd;
};

// Enough pairs, over every shard, that every buffer goes to its file
// several times before finish().
Pairs manyPairs() {
  Pairs pairs;
  for (int i = 0; i < 20000; ++i) {
    // Value lengths run from 0 to 255 and start again: i = 255 gives 255 times 'v' (255 % 26 is
    // 21), the longest value the writer takes, and i = 256 gives an empty one. The values alone
    // come to about 2.5 MB.
    pairs.push_back({"key" + std::to_string(i), std::string(static_cast<size_t>(i % 256), static_cast<char>('a' + i % 26))});
  }
  return pairs;
}

TEST(StoreWriter, WritesTheBytesPushKeyFileWrites) {
  struct Case {
    const char* name;
    Pairs pairs;
  };
  const std::string k255(255, 'k');
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"one pair", {{"a", "hello"}}},
      {"the empty key with the empty value", {{"", ""}}},
      {"the empty key, then others in its shard", {{"", "x"}, {"0", ""}, {"a", "b"}}},
      {"255-byte key and value", {{k255, std::string(255, 'v')}, {"b", "1"}}},
      {"blanks, \":\" and line feeds in values", {{"k 1", "a:b\nc"}, {"k 2", " "}}},
      {"non-ASCII and bytes from 0x80", {{"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}, {"\xFF\x80", "\x80"}}},
      {"a key stored twice", {{"a", "1"}, {"a", "22"}}},
      {"many pairs over every shard", manyPairs()},
  };
  for (const Case& c : cases) {
    kvtest::ScratchDir viaPush, viaWriter;
    kvtest::storeOnce(viaPush.path(), c.pairs);
    {
      DirFd dir(viaWriter.path());
      // Declared after dir, so it is destroyed first, while the descriptor it was given is still
      // open. Both are gone before the directories are compared.
      StoreWriter writer(dir.fd);
      // A refused pair ends the whole test here, as the two directories could no longer be
      // expected to match.
      for (const auto& [key, value] : c.pairs) ASSERT_TRUE(writer.add(key, value)) << c.name << ": " << writer.error();
      ASSERT_TRUE(writer.finish()) << c.name << ": " << writer.error();
    }
    EXPECT_EQ(kvtest::filesOf(viaWriter.path()), kvtest::filesOf(viaPush.path())) << c.name;
  }
}

TEST(StoreWriter, RefusesWhatPushKeyFileRefusesAndTakesNothingAfter) {
  struct Case {
    std::string key;
    std::string value;
  };
  // 256 bytes is one past the longest key and value accepted above. ":" and a line feed are
  // refused in a key only, while a zero byte is refused in either. The explicit length 3 keeps
  // that zero byte, where a plain literal would end at "a".
  const std::vector<Case> cases = {
      {std::string(256, 'k'), "v"},
      {"a:b", "v"},
      {"a\nb", "v"},
      {std::string("a\0b", 3), "v"},
      {"k", std::string(256, 'v')},
      {"k", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    kvtest::ScratchDir dir;
    DirFd fd(dir.path());
    // A new writer for each case, because a refusal is final for the writer that met it.
    StoreWriter writer(fd.fd);
    EXPECT_FALSE(writer.add(c.key, c.value)) << storetool::quoted(c.key) << " = " << storetool::quoted(c.value);
    EXPECT_EQ(writer.error(), FileService::refusal(c.key, c.value)) << storetool::quoted(c.key);
    // This pair breaks no rule itself, so only the earlier refusal can turn it away.
    EXPECT_FALSE(writer.add("good", "pair")) << "a failed writer takes nothing more";
    EXPECT_FALSE(writer.finish());
  }
}

TEST(StoreWriter, FailsRatherThanAppendToAFileAlreadyThere) {
  kvtest::ScratchDir dir;
  // The stored key differs from the one added below, so the failure comes from the file being
  // there and not from a repeated key.
  kvtest::writeFile(dir.path() + "/metadata.txt", "a:1:1:0\n");
  DirFd fd(dir.path());
  StoreWriter writer(fd.fd);
  EXPECT_FALSE(writer.add("b", "2"));
  EXPECT_NE(writer.error().find("metadata.txt"), std::string::npos) << writer.error();
  // Equal contents rule out truncation as well as appending.
  EXPECT_EQ(kvtest::readFile(dir.path() + "/metadata.txt"), "a:1:1:0\n");
}

}  // namespace
