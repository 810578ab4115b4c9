// The records' checksums file: its entries, how its reader pairs them with
// metadata.txt's lines and where it stops trusting them, and the record
// rule's checks that use them.
#include "store/format/RecordChecksums.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "store/directory/StoreWriter.h"
#include "store/format/MetadataReader.h"
#include "store/format/RecordCheck.h"
#include "store/format/ShardRecords.h"
#include "store/index/KeyHash.h"
#include "store/index/LiveIndex.h"
#include "store/index/LiveKeyTable.h"

namespace {

// The checksums the reader hands out for every line of metadata.txt in the
// working directory, with what it found.
struct Pairing {
  // One element per metadata line, in file order; empty where the reader handed out no checksum.
  std::vector<std::optional<uint64_t>> sums;
  ChecksumsSummary summary;
};

// Steps both readers together, since entries pair with lines by position: each line read is passed
// on once, in order. Both open their files relative to the working directory, so a test must have
// entered its scratch directory first.
Pairing pairLines() {
  MetadataReader reader(AT_FDCWD, kMetadataFileName);
  RecordChecksumReader checksums(AT_FDCWD);
  Pairing pairing;
  MetadataReader::Line line;
  while (reader.next(line)) pairing.sums.push_back(checksums.next(line));
  // Taken after the last line, when a break anywhere in the file has been met.
  pairing.summary = checksums.summary();
  return pairing;
}

// The second line's offset 8 is the 6 bytes of "ahello" plus the 2 of "bb". The third line, ending
// in 1, is a deletion and has no record of its own.
const std::string kLines = "a:5:1:0\nbb:2:8:0\na:5:1:1\n";
std::string entriesOf(const std::string& lines) {
  return std::string(kChecksumsHeader) + checksumEntry("a:5:1:0", recordChecksum("a", "hello")) +
         checksumEntry("bb:2:8:0", recordChecksum("bb", "xy")) + checksumEntry("a:5:1:1", std::nullopt) +
         lines;
}

// An entry is 34 bytes: 16 characters for the line's sum, a space, 16 for the record's sum and a
// newline. The tests below rely on this fixed width to find an entry by arithmetic.
TEST(RecordChecksums, EveryEntryIsOneFixedLineOfTwoSums) {
  const std::string entry = checksumEntry("a:5:1:0", 0x0123456789abcdefULL);
  ASSERT_EQ(entry.size(), kChecksumEntryBytes);
  EXPECT_EQ(entry.substr(16), " 0123456789abcdef\n");
  // Dashes stand for a missing record sum while the line keeps its own sum; an unchecked entry has
  // dashes for both.
  EXPECT_EQ(checksumEntry("a:5:1:1", std::nullopt).substr(16), " ----------------\n");
  EXPECT_EQ(uncheckedEntry(), "---------------- ----------------\n");
  // No separator goes into the sum, so it cannot tell where the key ends; comparing the key's
  // bytes remains a separate check.
  EXPECT_EQ(recordChecksum("ab", "c"), recordChecksum("a", "bc")) << "the record's bytes as the shard holds them";
  EXPECT_NE(recordChecksum("a", "hello"), recordChecksum("a", "hellp"));
  EXPECT_EQ(kChecksumsHeader.back(), '\n');
}

struct PairingCase {
  const char* name;
  std::string metadata;
  std::function<std::string()> checksums;  // nullptr: no file
  std::vector<bool> checked;               // per metadata line: a sum handed out
  // Counted from 1, the place where the reader stopped trusting entries; 0 if it never did.
  uint64_t brokenAt;
};

// Pairing does not resume after a break. With "c:1:1:0" put in front, that line meets the entry of
// "a:5:1:0" and fails, and the three lines behind it get no sums although their entries are
// intact.
TEST(RecordChecksums, TheReaderTrustsEntriesUpToTheFirstThatDoesNotPairWithItsLine) {
  const std::string whole = entriesOf("");
  // Changes one character to a different one and keeps the length, so the entries behind it stay
  // where they were.
  auto damaged = [](std::string text, size_t at) {
    text[at] = text[at] == '0' ? '1' : '0';
    return text;
  };
  // Within an entry, offsets 0 to 15 are the line's sum and 17 to 32 the record's. So second + 3
  // breaks the pairing, while second + 20 leaves it whole and yields a wrong record sum, which
  // only a check against the shard can notice.
  const size_t second = kChecksumsHeader.size() + kChecksumEntryBytes;  // the second entry's first byte
  const std::vector<PairingCase> cases = {
      {"every line with its entry", kLines, [&] { return whole; }, {true, true, false}, 0},
      {"no file: a store written without checksums", kLines, nullptr, {false, false, false}, 0},
      {"the file cut inside its second entry", kLines, [&] { return whole.substr(0, second + 10); },
       {true, false, false}, 2},
      {"the file cut after its first entry", kLines, [&] { return whole.substr(0, second); }, {true, false, false}, 2},
      {"the second entry's line sum damaged", kLines, [&] { return damaged(whole, second + 3); },
       {true, false, false}, 2},
      {"the second entry's record sum damaged: the line still pairs", kLines,
       [&] { return damaged(whole, second + 20); }, {true, true, false}, 0},
      {"no format line", kLines, [&] { return whole.substr(kChecksumsHeader.size()); }, {false, false, false}, 1},
      {"an unknown format", kLines, [&] { return "tavrin-checksums 2 other\n" + whole.substr(kChecksumsHeader.size()); },
       {false, false, false}, 1},
      {"a line added by hand in front", "c:1:1:0\n" + kLines, [&] { return whole; }, {false, false, false, false}, 1},
      {"an entry written with no checksum, then sound ones", kLines,
       [&] {
         // The unchecked entry holds the first line's place: that line gets no sum, yet the next
         // entry still meets "bb:2:8:0" and pairs.
         return std::string(kChecksumsHeader) + std::string(uncheckedEntry()) +
                checksumEntry("bb:2:8:0", recordChecksum("bb", "xy")) + checksumEntry("a:5:1:1", std::nullopt);
       },
       {false, true, false}, 0},
      {"blanked lines on either side take no entry", "\n" + kLines + "\n\n",
       [&] { return whole.substr(0, second) + "\n\n" + whole.substr(second); }, {false, true, true, false, false, false},
       0},
      {"more entries than lines: the rest is not read", "a:5:1:0\n", [&] { return whole; }, {true}, 0},
  };
  for (const PairingCase& c : cases) {
    kvtest::ScratchDir dir;
    kvtest::WorkingDir in(dir.path());
    kvtest::writeFile(kMetadataFileName, c.metadata);
    if (c.checksums) kvtest::writeFile(kChecksumsFileName, c.checksums());
    const Pairing pairing = pairLines();
    // Blank lines count here too: a newline, the three lines and two more newlines make six. The
    // assertion also keeps the indexing below within bounds.
    ASSERT_EQ(pairing.sums.size(), c.checked.size()) << c.name;
    for (size_t i = 0; i < c.checked.size(); ++i) {
      EXPECT_EQ(pairing.sums[i].has_value(), c.checked[i]) << c.name << ": line " << i + 1;
    }
    EXPECT_EQ(pairing.summary.brokenAt, c.brokenAt) << c.name;
    EXPECT_EQ(pairing.summary.report().empty(), c.brokenAt == 0) << c.name << ": " << pairing.summary.report();
    EXPECT_EQ(pairing.summary.present, static_cast<bool>(c.checksums)) << c.name;
  }
}

TEST(RecordChecksums, TheReaderHandsOutTheRecordsOwnSums) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir in(dir.path());
  kvtest::writeFile(kMetadataFileName, kLines);
  kvtest::writeFile(kChecksumsFileName, entriesOf(""));
  const Pairing pairing = pairLines();
  ASSERT_EQ(pairing.sums.size(), 3u);
  EXPECT_EQ(pairing.sums[0], recordChecksum("a", "hello"));
  EXPECT_EQ(pairing.sums[1], recordChecksum("bb", "xy"));
  // The deletion's entry counts as paired though it hands out no sum, and the paired bytes include
  // the format line.
  EXPECT_EQ(pairing.summary.pairedEntries, 3u);
  EXPECT_EQ(pairing.summary.pairedBytes, entriesOf("").size());
}

TEST(RecordChecksums, ARecordThatPassesTheKeyAndZeroChecksFailsItsChecksum) {
  const std::string key = "abc";
  const std::string record = key + "value";
  const uint64_t sum = recordChecksum(key, "value");
  struct Check {
    const char* name;
    std::string bytes;
    ExpectedChecksum expected;
    RecordBytes result;
  };
  // The key is compared before the checksum, so "abdvalue" is reported as another key's bytes, not
  // as a mismatch. With no checksum expected, even "XXXXX" passes as whole.
  const std::vector<Check> checks = {
      {"the record with its checksum", record, ExpectedChecksum::whole(sum), RecordBytes::Whole},
      {"the record with its check tag", record, ExpectedChecksum::tagged(checkTagOf(sum)), RecordBytes::Whole},
      {"no checksum known", key + "XXXXX", {}, RecordBytes::Whole},
      {"bytes overwritten in place", key + "vaXXe", ExpectedChecksum::whole(sum), RecordBytes::ChecksumMismatch},
      {"bytes overwritten in place, by the tag", key + "vaXXe", ExpectedChecksum::tagged(checkTagOf(sum)),
       RecordBytes::ChecksumMismatch},
      {"another record's value of the same length", key + "other", ExpectedChecksum::whole(sum),
       RecordBytes::ChecksumMismatch},
      {"the key's bytes come first", "abdvalue", ExpectedChecksum::whole(sum), RecordBytes::NotTheKey},
  };
  for (const Check& c : checks) {
    EXPECT_EQ(checkRecordBytes(c.bytes.data(), key, c.bytes.size() - key.size(), c.expected), c.result) << c.name;
  }
  // A real sum must not yield the "no tag" value, or its record would pass for one without a
  // checksum.
  EXPECT_NE(checkTagOf(sum), kNoCheckTag);
  EXPECT_NE(checkTagOf(uint64_t{0}), kNoCheckTag);
}

// An offset below 2^40 leaves room for the tag. From 2^40 on the tag is dropped and reads back as
// 0, while the offset stays exact: losing a tag costs a check, losing offset bits would lose the
// record.
TEST(RecordChecksums, TheIndexKeepsTheCheckTagInTheOffsetsTopBits) {
  LiveKeyTable table;
  const std::string key = "key";
  const uint64_t hash = keyHash(key);
  const uint32_t tag = checkTagOf(uint64_t{0xfedcba9876543210ULL});
  struct Case {
    uint64_t offset;
    uint32_t tag;
    uint32_t kept;
  };
  for (const Case& c : {Case{3, tag, tag}, Case{(uint64_t{1} << 40) - 1, tag, tag}, Case{uint64_t{1} << 40, tag, 0},
                        Case{(uint64_t{1} << 62) + 5, tag, 0}, Case{UINT64_MAX, tag, 0},
                        Case{(uint64_t{1} << 63) + 1, kNoCheckTag, 0}, Case{77, kNoCheckTag, kNoCheckTag}}) {
    // The same key is set again in each round, so a tag left over from the round before would
    // show.
    table.set(key, hash, c.offset, 9, c.tag);
    const std::optional<IndexRecord> record = table.find(key, hash);
    ASSERT_TRUE(record) << c.offset;
    EXPECT_EQ(record->offset, c.offset);
    EXPECT_EQ(record->val_size, 9);
    EXPECT_EQ(record->checkTag, c.kept) << "offset " << c.offset;
  }
}

TEST(RecordChecksums, AStoreWrittenWholeHasAnEntryForEveryLineAndTheStartHoldsOnlyMatchingRecords) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir in(dir.path());
  {
    StoreWriter writer(AT_FDCWD);
    ASSERT_TRUE(writer.add("abc", "first"));
    ASSERT_TRUE(writer.add("bca", "other"));  // the same shard, a value of the same length
    ASSERT_TRUE(writer.add("abc", "later"));
    // The deletion names the size and offset of the record it ends: "other" starts at 11, behind
    // "abcfirst" and "bca".
    ASSERT_TRUE(writer.addDeletion("bca", 5, 11));
    ASSERT_TRUE(writer.add("bca", "again"));
    ASSERT_TRUE(writer.finish());
  }
  {
    const Pairing pairing = pairLines();
    // Five lines but four records, as the deletion adds nothing to the shard.
    ASSERT_EQ(pairing.sums.size(), 5u);
    EXPECT_FALSE(pairing.summary.broken()) << pairing.summary.report();
    EXPECT_EQ(pairing.sums[0], recordChecksum("abc", "first"));
    EXPECT_FALSE(pairing.sums[3]) << "a deletion has no record";
  }
  // "abc"'s later value overwritten in place, "bca"'s latest one swapped
  // with "abc"'s first (both five bytes): only the checksums tell.
  std::string shard = kvtest::readFile("24.txt");
  // Each record takes 8 bytes, so the third value starts at 16 + 3 = 19 and the fourth at 24 + 3 =
  // 27. The replacements keep the keys and all lengths, so the key and length checks still pass.
  ASSERT_EQ(shard, "abcfirstbcaotherabclaterbcaagain");
  shard.replace(19, 5, "XXXXX");
  shard.replace(27, 5, "first");
  kvtest::writeFile("24.txt", shard);
  RecordCheck shards;
  shards.openAll(AT_FDCWD);
  LiveIndex index;
  std::string error;
  // The load succeeds despite the damage: it passes over the two lines whose records do not match
  // and counts them as unsound.
  ASSERT_TRUE(index.load(AT_FDCWD, kMetadataFileName, &error, &shards)) << error;
  EXPECT_EQ(index.unsoundLines(), 2u);
  const std::optional<IndexRecord> abc = index.find("abc");
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->offset, 3u) << "abc's earlier sound record stands";
  EXPECT_EQ(abc->checkTag, checkTagOf(recordChecksum("abc", "first")));
  // With the last line passed over, the deletion decides. The intact "other" at offset 11 must not
  // come back.
  EXPECT_FALSE(index.find("bca")) << "bca's earlier line is its deletion";
  EXPECT_EQ(index.uncheckedLines(), 0u);
  // A get by the index's check tag refuses the swapped value too.
  IndexRecord swapped{27, 5, false, checkTagOf(recordChecksum("bca", "again"))};
  // Compared as a difference, so mismatches counted earlier do not matter.
  const uint64_t mismatchesBefore = checksumMismatches();
  const ValueRead read = readShardRecord(AT_FDCWD, "bca", swapped);
  EXPECT_EQ(checksumMismatches(), mismatchesBefore + 1) << "the metric counts it";
  EXPECT_TRUE(read.mismatched);
  EXPECT_TRUE(read.failed());
  EXPECT_NE(read.reason.find(kChecksumMismatch), std::string::npos) << read.reason;
  EXPECT_NE(read.reason.find("27"), std::string::npos) << "names the offset: " << read.reason;
}

}  // namespace
