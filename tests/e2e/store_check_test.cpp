// tavrin-store check on small damaged stores, each a few bytes on disk: its
// finding, its exit status, and the same verdict in its JSON report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "StoreTool.h"
#include "TestSupport.h"
#include "store/format/MetadataLine.h"

namespace {

// A name and what goes with it: contents when listed under files, the link's target when listed
// under links. The name is relative to the store directory and may hold one slash, as in
// "5.txt/notes".
struct File {
  std::string name;
  std::string bytes;
};

// One store to build and the verdict on it. No name may come up twice across the four lists, since
// mkdir, symlink and mkfifo all fail on a name that exists.
struct CheckCase {
  std::string title;
  std::vector<File> files;
  std::vector<std::string> fifos;        // names made as FIFOs
  std::vector<std::string> directories;  // names made as directories
  // Expected of both the plain and the JSON run. 0 also fixes the last line of the plain report as
  // "sound", anything else as "damaged".
  int status;
  // Compared with whole lines, so the two leading spaces of an indented finding count and a mere
  // part of a line does not match.
  std::string finding;  // a line of the report that must be there
  // Last and defaulted, so that only a case that needs a link has to name it.
  std::vector<File> links = {};  // symbolic links made: name and target
};

// The loader's own words for a malformed line.
std::string why(MetadataLineFault fault) { return describe(fault); }

// The fields are key, value size, value offset and a deleted flag. The offset is 1, not 0, because
// the shard holds the key's own byte in front of the value: in "ahello" the 5 bytes from 1 on are
// "hello".
const std::string kSoundMetadata = "a:5:1:0\n";  // "a" -> "hello" in 7.txt

// Each damaged case departs from a sound store in one respect, so its finding has one cause. The
// torn line, for example, adds the 5 bytes "b:2:1" without a newline to the 8 sound bytes, which
// gives the 13 bytes, 2 lines and 1 whole line of its finding.
std::vector<CheckCase> checkCases() {
  return {
      {"a sound store", {{"metadata.txt", kSoundMetadata}, {"7.txt", "ahello"}}, {}, {}, 0, "sound"},
      {"an empty directory", {}, {}, {}, 0, "metadata.txt: none (an empty store)"},
      {"a deleted key whose shard is gone", {{"metadata.txt", "a:5:1:0\na:5:1:1\n"}}, {}, {}, 0, "keys: 0 live, 1 deleted"},
      {"a torn last line",
       {{"metadata.txt", kSoundMetadata + "b:2:1"}, {"7.txt", "ahello"}},
       {},
       {},
       1,
       "metadata.txt: 2 lines, 1 whole, 0 malformed, a torn last line of 5 bytes, 13 bytes"},
      {"an empty line", {{"metadata.txt", kSoundMetadata + "\n"}, {"7.txt", "ahello"}}, {}, {}, 1, "  line 2: " + why(MetadataLineFault::Empty)},
      {"too few fields", {{"metadata.txt", "a:5:1\n"}}, {}, {}, 1, "  line 1: " + why(MetadataLineFault::TooFewFields)},
      {"a key too long",
       {{"metadata.txt", std::string(256, 'k') + ":1:1:0\n"}},
       {},
       {},
       1,
       "  line 1: " + why(MetadataLineFault::KeyTooLong)},
      {"a size that is no number", {{"metadata.txt", "a:x:1:0\n"}}, {}, {}, 1, "  line 1: " + why(MetadataLineFault::BadSize)},
      {"a size above 255", {{"metadata.txt", "a:256:1:0\n"}}, {}, {}, 1, "  line 1: " + why(MetadataLineFault::SizeTooLarge)},
      {"a negative offset",
       {{"metadata.txt", "a:5:-1:0\n"}},
       {},
       {},
       1,
       "  line 1: " + why(MetadataLineFault::BadOffset)},
      {"a record past the shard's end",
       {{"metadata.txt", kSoundMetadata}, {"7.txt", "ahel"}},
       {},
       {},
       1,
       "  key \"a\" in 7.txt at 1, 5 bytes: record past the end of the shard (4 bytes)"},
      {"key bytes that do not match",
       {{"metadata.txt", kSoundMetadata}, {"7.txt", "Xhello"}},
       {},
       {},
       1,
       "  key \"a\" in 7.txt at 1, 5 bytes: the bytes in front of the value do not match the key"},
      {"a record in another key's shard",
       {{"metadata.txt", kSoundMetadata}, {"7.txt", "xxxxxx"}, {"8.txt", "ahello"}},
       {},
       {},
       1,
       "  key \"a\" in 7.txt at 1, 5 bytes: record lies in 8.txt, not in the key's shard"},
      {"a missing shard", {{"metadata.txt", kSoundMetadata}}, {}, {}, 1, "  key \"a\" in 7.txt at 1, 5 bytes: shard missing"},
      {"a FIFO as the shard",
       {{"metadata.txt", kSoundMetadata}},
       {"7.txt"},
       {},
       1,
       "  key \"a\" in 7.txt at 1, 5 bytes: shard is not a regular file (FIFO)"},
      {"a directory as the shard",
       {{"metadata.txt", kSoundMetadata}},
       {},
       {"7.txt"},
       1,
       "  7.txt: directory"},
      {"a zero byte in the value",
       {{"metadata.txt", kSoundMetadata}, {"7.txt", std::string("ahe\0lo", 6)}},
       {},
       {},
       1,
       "  key \"a\" in 7.txt at 1, 5 bytes: value holds a zero byte"},
      {"a key with bytes that are not text",
       {{"metadata.txt", "\x01\xFF:1:2:0\n"}},
       {},
       {},
       1,
       "  key \"\\x01\\xFF\" in 0.txt at 2, 1 bytes: shard missing"},
      {"metadata.txt a directory", {}, {}, {"metadata.txt"}, 1, "metadata.txt: cannot be read: Is a directory"},
      // A volume that is not mounted looks like this: not an empty store.
      {"metadata.txt a link to nothing",
       {{"7.txt", "ahello"}},
       {},
       {},
       1,
       "metadata.txt: cannot be read: a symbolic link whose target does not exist",
       {{"metadata.txt", "../volume/metadata.txt"}}},
      {"a directory in a shard's place, holding a file",
       {{"metadata.txt", kSoundMetadata}, {"7.txt", "ahello"}, {"5.txt/notes", "mine"}},
       {},
       {},
       0,
       "not the store's files: \"5.txt/\" \"5.txt/notes\""},
      {"an unexpected file",
       {{"metadata.txt", kSoundMetadata}, {"7.txt", "ahello"}, {"notes.txt", "mine"}, {"07.txt", ""}},
       {},
       {},
       0,
       "not the store's files: \"07.txt\" \"notes.txt\""},
  };
}

// Returns void because gtest's ASSERT macros can only be used in a function that does.
void makeStore(const std::string& dir, const CheckCase& c) {
  for (const auto& file : c.files) {
    // A name with a slash gets its directory made first: "5.txt/notes" makes 5.txt and then writes
    // notes in it. mkdir fails if the directory exists, so a case can list just one file in each
    // such directory.
    const size_t slash = file.name.find('/');
    if (slash != std::string::npos) {
      ASSERT_EQ(::mkdir((dir + "/" + file.name.substr(0, slash)).c_str(), 0755), 0);
    }
    kvtest::writeFile(dir + "/" + file.name, file.bytes);
  }
  for (const auto& link : c.links) {
    // A relative target is resolved from the directory that holds the link, so
    // "../volume/metadata.txt" points beside the store directory, where nothing was made.
    ASSERT_EQ(::symlink(link.bytes.c_str(), (dir + "/" + link.name).c_str()), 0) << link.name;
  }
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so this case also
  // shows that check does not hang on one.
  for (const auto& name : c.fifos) ASSERT_EQ(::mkfifo((dir + "/" + name).c_str(), 0644), 0) << name;
  for (const auto& name : c.directories) ASSERT_EQ(::mkdir((dir + "/" + name).c_str(), 0755), 0) << name;
}

// Splits at newlines and drops an unfinished last piece: "x\n\ny" gives "x" and an empty line, but
// no "y". A verdict printed without its newline would therefore not be seen as the last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

TEST(StoreCheck, ReportsEachKindOfDamage) {
  for (const auto& c : checkCases()) {
    SCOPED_TRACE(c.title);
    kvtest::ScratchDir scratch;
    const std::string dir = scratch.make("data/");
    makeStore(dir, c);
    const auto before = kvtest::runStoreTool({"check", dir}, scratch.path());
    EXPECT_EQ(before.status, c.status) << before.out << before.err;
    const auto found = lines(before.out);
    // On failure the whole report is printed, as the wanted line is often there in slightly
    // different words.
    EXPECT_NE(std::find(found.begin(), found.end(), c.finding), found.end())
        << "wanted the line: " << c.finding << "\nin:\n" << before.out;
    EXPECT_EQ(found.empty() ? "" : found.back(), c.status == 0 ? "sound" : "damaged");

    const auto json = kvtest::runStoreTool({"check", "--json", dir}, scratch.path());
    EXPECT_EQ(json.status, c.status) << json.err;
    // With exceptions turned off, output that is not JSON gives a discarded value, which the next
    // line reports together with the output instead of throwing.
    const auto report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << json.out;
    EXPECT_EQ(report["sound"], c.status == 0) << json.out;
  }
}

// History and deleted keys are waste, not damage: the store is sound and check only counts what a
// rewrite would drop.
TEST(StoreCheck, TellsWhatCompactionWouldReclaim) {
  kvtest::ScratchDir scratch;
  const std::string dir = scratch.make("data/");
  // "a" stored as hello, then as xy; "b" stored and deleted.
  kvtest::writeFile(dir + "/metadata.txt", "a:5:1:0\na:2:7:0\nb:1:1:0\nb:1:1:1\n");
  // The first record takes bytes 0 to 5 and the second 6 to 8, so the value "xy" starts at 7, as
  // its metadata line says.
  kvtest::writeFile(dir + "/7.txt", "ahelloaxy");
  kvtest::writeFile(dir + "/8.txt", "bz");
  const auto run = kvtest::runStoreTool({"check", "--json", dir}, scratch.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["keys"]["live"], 1);
  EXPECT_EQ(report["keys"]["deleted"], 1);
  // 9 bytes in 7.txt and 2 in 8.txt. Of these "ahello" and "bz" are dead, which leaves the 3
  // reachable ones.
  EXPECT_EQ(report["bytes"]["shards"], 11);
  EXPECT_EQ(report["bytes"]["shards_reachable"], 3);      // "axy"
  // Four lines of 8 bytes each, newline included.
  EXPECT_EQ(report["bytes"]["metadata"], 32);
  // The line is counted as it would be rewritten: with "ahello" gone, the record starts its shard
  // and the value's offset falls from 7 to 1.
  EXPECT_EQ(report["bytes"]["metadata_reachable"], 8);    // "a:2:1:0\n"
  EXPECT_EQ(report["metadata"]["lines"], 4);
}

// One level off, the directory above the data holds no store file: it is
// not a store, and check must not call it a sound one. An empty directory
// is the store a server leaves before its first put (see store_server_test).
TEST(StoreCheck, ADirectoryWithOnlyOtherFilesIsNotAStore) {
  kvtest::ScratchDir scratch;
  const std::string data = scratch.make("store/data/");
  kvtest::writeFile(data + "/metadata.txt", kSoundMetadata);
  kvtest::writeFile(data + "/7.txt", "ahello");
  const std::string parent = scratch.path() + "/store";
  kvtest::writeFile(parent + "/notes", "mine");

  const auto run = kvtest::runStoreTool({"check", parent}, scratch.path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // The whole output is compared, so neither "sound" nor "damaged" may appear in it. The path is
  // echoed as it was given, and the names come in sorted order.
  EXPECT_EQ(run.out, parent + " is not a store: it holds no metadata.txt and no shard file, only other files: "
                              "\"data\" \"notes\"\nnot a store\n");
  const auto json = kvtest::runStoreTool({"check", "--json", parent}, scratch.path());
  EXPECT_EQ(json.status, 1);
  const auto report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << json.out;
  EXPECT_EQ(report["store"], false) << json.out;
  // Stated besides "store", so a script that reads "sound" alone is not misled.
  EXPECT_EQ(report["sound"], false) << json.out;

  // The store one level down passes, so the refusal above came from the directory named and not
  // from the store's contents.
  EXPECT_EQ(kvtest::runStoreTool({"check", data}, scratch.path()).status, 0);
}

struct UsageCase {
  std::vector<std::string> args;
  int status;
  std::string said = "";  // a text standard error must hold; empty: any
};

// 0 is for help and version, 2 for a command line that cannot be understood, and 1 for a
// well-formed one whose directory cannot be used.
TEST(StoreTool, ExitStatusTellsUsageFromProblems) {
  // An existing directory, so that "bogus" and "--nope" are turned down for themselves and not for
  // a missing path.
  kvtest::ScratchDir scratch;
  const UsageCase cases[] = {
      {{"--help"}, 0},
      {{"check", "--help"}, 0},
      {{}, 2},
      {{"frobnicate"}, 2, "unknown subcommand \"frobnicate\""},
      {{"bogus", scratch.path()}, 2, "unknown subcommand \"bogus\""},
      {{"--version"}, 0},
      {{"check"}, 2},
      {{"check", "--nope", scratch.path()}, 2},
      {{"compact", "--dry-run"}, 2},
      {{"check", scratch.path() + "/no-such-directory"}, 1},
      {{"dump", scratch.path() + "/no-such-directory"}, 1},
      {{"compact", scratch.path() + "/no-such-directory"}, 1},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const auto run = kvtest::runStoreTool(c.args, scratch.path());
    EXPECT_EQ(run.status, c.status) << "args: " << shown << "\n" << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << "args: " << shown << "\n" << run.err;
  }
}

}  // namespace
