// The metadata line parser and the block reader of metadata files, on real
// files in a scratch directory: every fault a line can have, lines across
// block boundaries, a line too long to hold, a torn last line, and every
// kind of file that cannot be read, FIFOs included (which must not hang).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "store/format/MetadataLine.h"
#include "store/format/MetadataReader.h"

namespace fs = std::filesystem;

namespace {

using kvtest::writeFile;

// "key=size:offset:deleted" of a well-formed line, else the fault's phrase.
std::string parsed(const std::string& text) {
  // The fields are read only once the fault is None, so a refused line yields its phrase and
  // nothing of a half-filled `line`.
  MetadataLine line;
  MetadataLineFault fault = parseMetadataLine(text, line);
  if (fault != MetadataLineFault::None) return describe(fault);
  return std::string(line.key) + "=" + std::to_string(line.val_size) + ":" + std::to_string(line.offset) + ":" +
         (line.deleted ? "1" : "0");
}

// The table also fixes the order of the checks: a 300-byte key with only three fields is reported
// for its fields, not its key. The last field counts as live only when it is exactly "0"; an empty
// one, "00", "0\r" and "0:more" all parse as deleted. Leading zeros are accepted, so "007" is 7.
TEST(MetadataLine, ParsesOrSaysWhyNot) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The longest key accepted; the case with 256 bytes is the first one refused.
  const std::string k255(255, 'k');
  // The size has two separate faults: 256 is a valid number above the limit, while
  // 18446744073709551616 is 2^64, one more than 64 bits hold, and so is no valid number at all.
  const std::vector<Case> cases = {
      {"a:5:1:0", "a=5:1:0"},
      {"a:5:1:1", "a=5:1:1"},
      {":1:0:0", "=1:0:0"},
      {"a:0:0:0", "a=0:0:0"},
      {"a:255:18446744073709551615:0", "a=255:18446744073709551615:0"},
      {"a:007:01:0", "a=7:1:0"},
      {"a:5:1:0:more", "a=5:1:1"},
      {"a:5:1:", "a=5:1:1"},
      {"a:5:1:0\r", "a=5:1:1"},
      {"a:5:1:00", "a=5:1:1"},
      {"k\r x:1:2:0", "k\r x=1:2:0"},
      {k255 + ":1:2:0", k255 + "=1:2:0"},
      {"", "empty line"},
      {"no colon", "fewer than four fields"},
      {"a:1", "fewer than four fields"},
      {"a:1:2", "fewer than four fields"},
      {std::string(256, 'k') + ":1:2:0", "key longer than 255 bytes"},
      {std::string(300, 'k') + ":1:2", "fewer than four fields"},
      {"a::1:0", "size is not a decimal number of 64 bits"},
      {"a:x:1:0", "size is not a decimal number of 64 bits"},
      {"a:-1:1:0", "size is not a decimal number of 64 bits"},
      {"a:+1:1:0", "size is not a decimal number of 64 bits"},
      {"a: 1:1:0", "size is not a decimal number of 64 bits"},
      {"a:256:1:0", "size above 255"},
      {"a:2147483647:3:0", "size above 255"},
      {"a:2147483648:3:0", "size above 255"},
      {"a:18446744073709551616:3:0", "size is not a decimal number of 64 bits"},
      {"a:1::0", "offset is not a decimal number of 64 bits"},
      {"a:1:-1:0", "offset is not a decimal number of 64 bits"},
      {"a:1:0x1:0", "offset is not a decimal number of 64 bits"},
      {"a:1:18446744073709551616:0", "offset is not a decimal number of 64 bits"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << "line '" << c.text << "'";
}

TEST(MetadataLine, FormatParsesBack) {
  // Covers both ends of the ranges: an empty key with zeros, and size 255 with offset 2^64 - 1.
  // The key with a blank and a CR must come back unchanged.
  const std::vector<MetadataLine> lines = {
      {"a", 5, 1, false}, {"a", 2, 7, true}, {"", 0, 0, false}, {"k x\r", 255, 18446744073709551615ull, true}};
  for (const MetadataLine& line : lines) {
    const std::string text = formatMetadataLine(line);
    SCOPED_TRACE(text);
    ASSERT_EQ(text.back(), '\n');
    MetadataLine back;
    // The parser takes a line without its newline, which would otherwise land in the last field
    // and turn a live entry into a deleted one.
    ASSERT_EQ(parseMetadataLine(std::string_view(text).substr(0, text.size() - 1), back), MetadataLineFault::None);
    EXPECT_EQ(back.key, line.key);
    EXPECT_EQ(back.val_size, line.val_size);
    EXPECT_EQ(back.offset, line.offset);
    EXPECT_EQ(back.deleted, line.deleted);
  }
  // The round trip alone would still pass if formatter and parser shared the same mistake, such as
  // a swapped flag, so the exact bytes are fixed here.
  EXPECT_EQ(formatMetadataLine({"a", 5, 1, false}), "a:5:1:0\n");
  EXPECT_EQ(formatMetadataLine({"a", 5, 1, true}), "a:5:1:1\n");
}

// Every line the reader hands out, as "number:text" ("number:overlong" for
// one too long to hold), then "end", "torn N" or "failed: why".
std::vector<std::string> readAll(const std::string& path) {
  MetadataReader reader(path);
  std::vector<std::string> out;
  MetadataReader::Line line;
  // `line` is reused for each call, so its text is copied into `out` before the next one.
  while (reader.next(line)) {
    out.push_back(std::to_string(line.number) + ":" + (line.overlong ? "overlong" : std::string(line.text)));
  }
  // next() returning false does not say why it stopped; the state does.
  switch (reader.state()) {
    case MetadataReader::State::Done:
      out.push_back(reader.tornBytes() == 0 ? "end" : "torn " + std::to_string(reader.tornBytes()));
      // The closing entry was just pushed, hence the minus one. Overlong lines count and a torn
      // tail does not: "a:5:1:0\na:2:7" gives two entries and lines() is 1.
      EXPECT_EQ(reader.lines(), out.size() - 1);
      break;
    case MetadataReader::State::Missing: out.push_back("missing"); break;
    case MetadataReader::State::Failed: out.push_back("failed: " + reader.error()); break;
    // No test expects this text, so a reader that stops without reaching a final state fails the
    // comparison.
    case MetadataReader::State::Reading: out.push_back("still reading"); break;
  }
  return out;
}

class MetadataReaderTest : public ::testing::Test {
 protected:
  // Must stay declared before `cwd`, which is built from its path; destruction runs the other way
  // round, `cwd` first.
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd{dir.path()};
};

TEST_F(MetadataReaderTest, WholeLinesNumberedAndATornTail) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string contents;
    V expected;
  };
  // The zero-byte case passes explicit lengths because a string built from a plain literal would
  // end at the zero. The torn count covers the bytes after the last newline: "a:2:7" is 5.
  const std::vector<Case> cases = {
      {"empty file", "", V{"end"}},
      {"one line", "a:5:1:0\n", V{"1:a:5:1:0", "end"}},
      {"empty lines count", "\n\nx\n", V{"1:", "2:", "3:x", "end"}},
      {"torn last line", "a:5:1:0\na:2:7", V{"1:a:5:1:0", "torn 5"}},
      {"only torn text", "abc", V{"torn 3"}},
      {"CR stays in the line", "a\r\n", V{"1:a\r", "end"}},
      {"zero byte in a line", std::string("a\0b\n", 4), V{"1:" + std::string("a\0b", 3), "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("m.txt", c.contents);
    EXPECT_EQ(readAll("m.txt"), c.expected);
  }
}

TEST_F(MetadataReaderTest, LinesAcrossBlockBoundariesComeOutWhole) {
  // Lines of 1 to 300 bytes over many blocks: every boundary falls somewhere
  // inside a line or right on a line end.
  std::string contents;
  std::vector<std::string> expected;
  // 7919 shares no factor with 300, so any 300 lines in a row have every length once: 1, 120, 239
  // and so on. The letter changes from line to line, so bytes taken from a neighbour show up.
  for (size_t i = 0; contents.size() < 5 * MetadataReader::kBlockBytes; ++i) {
    std::string line(1 + (i * 7919) % 300, static_cast<char>('a' + i % 26));
    contents += line + "\n";
    expected.push_back(std::to_string(i + 1) + ":" + line);
  }
  expected.push_back("end");
  writeFile("m.txt", contents);
  EXPECT_EQ(readAll("m.txt"), expected);
}

TEST_F(MetadataReaderTest, LineTooLongToHoldIsHandedOutAsOverlong) {
  // The limit counts the line's bytes without its newline.
  const size_t max = MetadataReader::kMaxLineBytes;
  struct Case {
    const char* what;
    size_t length;
    bool overlong;
  };
  const std::vector<Case> cases = {
      {"longest held", max, false},
      {"one byte more", max + 1, true},
      {"several blocks", 3 * MetadataReader::kBlockBytes + 17, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The prefix "k:1:0:" is 6 bytes long, so the line comes to exactly c.length.
    const std::string longLine = "k:1:0:" + std::string(c.length - 6, '1');
    writeFile("m.txt", "a:1:0:0\n" + longLine + "\nb:2:0:0\n");
    const std::vector<std::string> got = readAll("m.txt");
    // Stops the test here if the count is off, since the entries are indexed below.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "1:a:1:0:0");
    EXPECT_EQ(got[1], c.overlong ? "2:overlong" : "2:" + longLine);
    EXPECT_EQ(got[2], "3:b:2:0:0") << "the line after it is read whole";
    EXPECT_EQ(got[3], "end");
  }
  // With no newline at the end, the long text is reported as torn and not handed out as an
  // overlong line.
  writeFile("m.txt", "a:1:0:0\n" + std::string(2 * MetadataReader::kBlockBytes, 'z'));
  EXPECT_EQ(readAll("m.txt"), (std::vector<std::string>{"1:a:1:0:0", "torn " + std::to_string(2 * MetadataReader::kBlockBytes)}))
      << "a torn last line too long to hold is still counted whole";
}

TEST_F(MetadataReaderTest, FilesThatCannotBeReadFailWithTheReason) {
  for (const kvtest::StandCase& c : kvtest::everyStand()) {
    SCOPED_TRACE(describe(c.stand));
    // The number in the name gives each kind a path of its own, so one case does not meet what
    // another left behind.
    const std::string path = std::string("m-") + std::to_string(static_cast<int>(c.stand)) + ".txt";
    kvtest::makeStand(path, c.stand);
    // The failure must be the only entry: no line may be handed out before it.
    EXPECT_EQ(readAll(path), std::vector<std::string>{std::string("failed: ") + c.reason});
  }
  EXPECT_EQ(readAll("absent.txt"), std::vector<std::string>{"missing"});
  // The link itself exists but its target was never created, and this must read as missing, not as
  // failed.
  fs::create_symlink("absent.txt", "dangling.txt");
  EXPECT_EQ(readAll("dangling.txt"), std::vector<std::string>{"missing"}) << "a link to nothing";
  writeFile("real.txt", "a:1:0:0\n");
  fs::create_symlink("real.txt", "link.txt");
  EXPECT_EQ(readAll("link.txt"), (std::vector<std::string>{"1:a:1:0:0", "end"})) << "a link to a regular file";
}

}  // namespace
