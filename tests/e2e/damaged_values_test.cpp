// The real Tavrin and tavrin-store over records whose bytes changed after
// they were written, in ways the key and zero-byte checks cannot see:
// values overwritten in place while the server was stopped, two values of
// one length swapped, a value overwritten under the running server. No
// answer, dump or compaction may carry such bytes as a key's value. And a
// store without the checksums file, or with a damaged one, serves as the
// lines say.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CompactingServer.h"
#include "StoreTool.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"
#include "store/format/MetadataLine.h"
#include "store/format/RecordChecksums.h"
#include "store/format/StoreFileNames.h"

namespace {

using namespace std::chrono_literals;
using kvtest::Method;

constexpr const char* kNotFound = "key not found";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A server's tree: started, stopped, its files changed in between.
class Store : public kvtest::CompactingServer {
 public:
  using CompactingServer::CompactingServer;

  // Overwrites the bytes [at, at + bytes.size()) of the file `name`.
  void overwrite(const std::string& name, uint64_t at, const std::string& bytes) {
    std::string text = kvtest::readFile(file(name));
    ASSERT_LE(at + bytes.size(), text.size()) << name;
    text.replace(at, bytes.size(), bytes);
    kvtest::writeFile(file(name), text);
  }

  // Where the key's last line in metadata.txt puts its value.
  MetadataLine lastLineOf(const std::string& key) {
    lines_ = kvtest::readFile(file(kMetadataFileName));
    MetadataLine last;
    size_t begin = 0;
    for (size_t end = lines_.find('\n'); end != std::string::npos; begin = end + 1, end = lines_.find('\n', begin)) {
      MetadataLine line;
      if (parseMetadataLine(std::string_view(lines_).substr(begin, end - begin), line) == MetadataLineFault::None &&
          line.key == key) {
        last = line;
      }
    }
    EXPECT_EQ(last.key, key) << "no line of " << key;
    return last;
  }

 private:
  std::string lines_;  // lastLineOf's keys point into it
};

std::string keyOf(int i) { return "key-" + std::to_string(i); }
std::string firstValueOf(int i) { return "first value of " + keyOf(i); }
std::string secondValueOf(int i) { return "second value of " + keyOf(i) + " at rest"; }

TEST(DamagedValues, ValuesOverwrittenInPlaceAtRestAreNeitherServedNorCheckedSoundNorDumpedNorCompacted) {
  Store store(2);
  store.start();
  constexpr int kKeys = 20;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(store.put(keyOf(i), firstValueOf(i)), firstValueOf(i));
    if (i % 2 == 0) {
      ASSERT_EQ(store.put(keyOf(i), secondValueOf(i)), secondValueOf(i));
    }
  }
  store.stop();
  // Every live value's middle bytes overwritten with X: the keys' bytes in
  // front stay, and no zero byte comes in.
  for (int i = 0; i < kKeys; ++i) {
    const MetadataLine line = store.lastLineOf(keyOf(i));
    store.overwrite(shardFileName(keyOf(i)), line.offset + 3, "XXXXXX");
  }
  const kvtest::ToolRun check = store.tool({"check"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  // Each damaged line, and each key none of whose lines is sound.
  EXPECT_EQ(count(check.out, "does not match its checksum"), kKeys + kKeys / 2u) << check.out;
  EXPECT_NE(check.out.find("0 of 20 live records unchecked"), std::string::npos) << check.out;
  const kvtest::ToolRun dump = store.tool({"dump"});
  EXPECT_EQ(dump.status, 1) << dump.err;
  EXPECT_EQ(dump.out.find("XXXXXX"), std::string::npos) << dump.out;
  const kvtest::ToolRun skipping = store.tool({"dump", "--skip-damaged"});
  EXPECT_EQ(skipping.status, 0) << skipping.err;
  // As a server would serve them: the earlier sound records, and no key
  // that has none.
  for (int i = 0; i < kKeys; ++i) {
    if (i % 2 == 0) {
      EXPECT_NE(skipping.out.find("\"" + firstValueOf(i) + "\""), std::string::npos) << keyOf(i) << skipping.out;
    } else {
      EXPECT_EQ(skipping.out.find("\"" + keyOf(i) + "\""), std::string::npos) << keyOf(i) << skipping.out;
    }
  }
  EXPECT_EQ(count(skipping.out, "\n"), kKeys / 2u) << skipping.out;
  EXPECT_EQ(skipping.out.find("XXXXXX"), std::string::npos) << skipping.out;

  // The start passes over each damaged line: the earlier sound record stands.
  store.start();
  auto expectEarlier = [&] {
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ(store.get(keyOf(i)), i % 2 == 0 ? firstValueOf(i) : kNotFound) << keyOf(i);
    }
  };
  expectEarlier();
  ASSERT_TRUE(store.compact()) << store.out();
  expectEarlier();
  EXPECT_EQ(kvtest::readFile(store.file(shardFileName(keyOf(0)))).find("XXXXXX"), std::string::npos);
  store.stop();
  const kvtest::ToolRun after = store.tool({"check"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_NE(after.out.find("0 of 10 live records unchecked"), std::string::npos) << after.out;
}

TEST(DamagedValues, TwoValuesOfOneLengthSwappedInTheirShardAnswerNeitherKeysOtherValue) {
  Store store(2);
  store.start();
  // "abc" and "bca" share a shard; each has an earlier value.
  ASSERT_EQ(store.put("abc", "abc-one"), "abc-one");
  ASSERT_EQ(store.put("bca", "bca-one"), "bca-one");
  ASSERT_EQ(store.put("abc", "value-of-abc"), "value-of-abc");
  ASSERT_EQ(store.put("bca", "value-of-bca"), "value-of-bca");
  store.stop();
  const MetadataLine abc = store.lastLineOf("abc");
  const uint64_t abcAt = abc.offset;
  const MetadataLine bca = store.lastLineOf("bca");
  store.overwrite(shardFileName("abc"), abcAt, "value-of-bca");
  store.overwrite(shardFileName("bca"), bca.offset, "value-of-abc");
  const kvtest::ToolRun check = store.tool({"check"});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find("key \"abc\""), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("key \"bca\""), std::string::npos) << check.out;
  store.start();
  EXPECT_EQ(store.get("abc"), "abc-one");
  EXPECT_EQ(store.get("bca"), "bca-one");
}

TEST(DamagedValues, AValueOverwrittenUnderTheRunningServerIsAnsweredReadFailedWithTheShardAndOffset) {
  Store store(1);
  store.start();
  ASSERT_EQ(store.put("abc", "value-of-abc"), "value-of-abc");
  ASSERT_EQ(store.put("zz", "evicts abc"), "evicts abc");
  const MetadataLine abc = store.lastLineOf("abc");
  const uint64_t at = abc.offset;
  store.overwrite(shardFileName("abc"), at + 2, "XX");
  EXPECT_EQ(store.get("abc"), "read failed for key:abc");
  const std::string expected = "read failed for key:abc (" + shardFileName("abc") + ": " +
                               "the record does not match its checksum at offset " + std::to_string(at) + ")";
  EXPECT_EQ(count(store.out(), expected), 1u) << store.out();
  // Put back, it is the key's record again.
  store.overwrite(shardFileName("abc"), at + 2, "lu");
  EXPECT_EQ(store.get("abc"), "value-of-abc");
}

TEST(DamagedValues, AStoreWithoutTheChecksumsFileLoadsServesAndGrowsAsBefore) {
  Store store(2);
  // Written by hand in the metadata's format: no checksums file.
  kvtest::writeFile(store.file(kMetadataFileName), "a:5:1:0\na:2:7:0\n");
  kvtest::writeFile(store.file("7.txt"), "ahelloaxy");
  store.start();
  EXPECT_EQ(store.get("a"), "xy");
  EXPECT_EQ(store.put("b", "bee"), "bee");
  EXPECT_EQ(store.out().find("ERROR"), std::string::npos) << store.out();
  EXPECT_EQ(store.out().find(kChecksumsFileName), std::string::npos) << store.out();
  store.stop();
  // The get's miss wrote its copy again, as it always has.
  EXPECT_EQ(kvtest::readFile(store.file(kMetadataFileName)), "a:5:1:0\na:2:7:0\na:2:10:0\nb:3:1:0\n");
  EXPECT_EQ(kvtest::readFile(store.file("7.txt")), "ahelloaxyaxy");
  EXPECT_EQ(kvtest::readFile(store.file("8.txt")), "bbee");
  EXPECT_FALSE(kvtest::fileExists(store.file(kChecksumsFileName)));
  const kvtest::ToolRun check = store.tool({"check"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find(std::string(kChecksumsFileName) + ": none, 2 of 2 live records unchecked"),
            std::string::npos)
      << check.out;
  // A compaction writes checksums for what it copies.
  store.start();
  ASSERT_TRUE(store.compact()) << store.out();
  store.stop();
  const kvtest::ToolRun compacted = store.tool({"check"});
  EXPECT_NE(compacted.out.find(std::string(kChecksumsFileName) + ": 0 of 2 live records unchecked"),
            std::string::npos)
      << compacted.out;
}

TEST(DamagedValues, ADamagedChecksumsFileLeavesTheLaterRecordsUncheckedWithOneErrorAndIsLevelledAgain) {
  Store store(1);
  store.start();
  ASSERT_EQ(store.put("abc", "value-of-abc"), "value-of-abc");
  ASSERT_EQ(store.put("bca", "value-of-bca"), "value-of-bca");
  store.stop();
  // The second entry's line sum damaged: the records from line 2 on are
  // unchecked, and bca's value, damaged too, is served as the line says.
  store.overwrite(kChecksumsFileName, kChecksumsHeader.size() + kChecksumEntryBytes, "zz");
  const MetadataLine bca = store.lastLineOf("bca");
  store.overwrite(shardFileName("bca"), bca.offset, "V");
  store.start();
  const std::string error = std::string(kChecksumsFileName) +
                            " does not match the metadata line it pairs with: the records of metadata.txt from line 2 "
                            "on are unchecked";
  EXPECT_EQ(count(store.out(), error), 1u) << store.out();
  EXPECT_EQ(store.get("bca"), "Value-of-bca");
  EXPECT_EQ(store.get("abc"), "value-of-abc");
  // Brought level at the start, the file checks the records put since.
  ASSERT_EQ(store.put("cab", "value-of-cab"), "value-of-cab");
  store.stop();
  const MetadataLine cab = store.lastLineOf("cab");
  store.overwrite(shardFileName("cab"), cab.offset, "V");
  store.start();
  EXPECT_EQ(store.get("cab"), kNotFound) << "cab's only record is damaged";
  store.stop();
  // A missing file: every record unchecked, no error, and none written.
  ASSERT_EQ(::unlink(store.file(kChecksumsFileName).c_str()), 0);
  store.start();
  EXPECT_EQ(store.get("bca"), "Value-of-bca");
  EXPECT_EQ(store.out().find(kChecksumsFileName), std::string::npos) << store.out();
  ASSERT_EQ(store.put("abc", "again"), "again");
  store.stop();
  EXPECT_FALSE(kvtest::fileExists(store.file(kChecksumsFileName)));
}

}  // namespace
