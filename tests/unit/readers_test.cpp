// The two text readers of FileService, each as a table of file contents and
// what the reader makes of them: the server configuration
// "../../Tavrin.conf" (getConfig) and the client command file
// "../Mobrel.conf" (getClientConfig), both read relative to the working
// directory of a scratch tree.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KVStorage.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Contents of a file, or no file at all.
using Contents = std::optional<std::string>;
using Config = std::map<std::string, int32_t>;
using Rows = std::vector<std::vector<std::string>>;

// Stands apart from Contents(""), which makes a file of no bytes; both tables hold a case of each.
const Contents kNoFile = std::nullopt;

// Bytes as printable text for the trace: \n, \r and \t escaped.
std::string shown(const std::string& bytes) {
  // The escapes keep a case's trace on one line and make line ends visible, so that "LRU\r" can be
  // told from "LRU" in a failure message.
  std::string out;
  for (char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// An empty file shows as a pair of quotes and a missing one as no file. The inner call passes a
// std::string, which picks the overload above and not this one again.
std::string shown(const Contents& contents) { return contents ? "\"" + shown(*contents) + "\"" : "no file"; }

// getConfig with "../../Tavrin.conf" holding `contents`, read from
// <scratch>/server/data as the server reads it.
Config readConfig(const Contents& contents) {
  kvtest::ScratchDir dir;
  // Without contents nothing is written, so the reader meets a path that does not exist.
  if (contents) kvtest::writeFile(dir.path() + "/Tavrin.conf", *contents);
  // Two levels below the scratch root, so that "../../Tavrin.conf" names the file written above.
  const std::string data = dir.path() + "/server/data";
  fs::create_directories(data);
  // Declared after the scratch directory and so destroyed before it; the directory has to outlast
  // the stay in it.
  kvtest::WorkingDir cwd(data);
  // The variable hides the namespace alias of the same name, but fs:: further down still finds the
  // alias, because lookup of a name before :: passes over variables.
  FileService fs;
  Config config = fs.getConfig();
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns one. Reading the configuration must leave the index of stored keys
  // empty.
  EXPECT_TRUE(fs.fileMetaDataMap.empty());
  // The directory was made empty above, so an entry in it could only have come from the service.
  EXPECT_TRUE(fs::is_empty(data)) << "the reader writes no file";
  return config;
}

// getClientConfig with "../Mobrel.conf" holding `contents`, read from
// <scratch>/client as the client reads it.
Rows readCommands(const Contents& contents) {
  kvtest::ScratchDir dir;
  // One level above the client directory, where getConfig's file lies two levels above its own.
  if (contents) kvtest::writeFile(dir.path() + "/Mobrel.conf", *contents);
  const std::string client = dir.path() + "/client";
  fs::create_directories(client);
  kvtest::WorkingDir cwd(client);
  FileService fs;
  Rows rows = fs.getClientConfig();
  EXPECT_TRUE(fs::is_empty(client)) << "the reader writes no file";
  return rows;
}

// ---------------------------------------------------------------------------
// getConfig

struct ConfigCase {
  // Names the rule the case pins down; it is used only in the trace of a failure.
  const char* what;
  Contents contents;
  // A map, so the order of lines is not compared and a repeated key has a single entry. The lowest
  // value is written -2147483648LL because 2147483648 does not fit an int before the minus is
  // applied; the result fits int32_t exactly.
  Config expected;
};

// The cases share one rule: a line is split at its first blank, and nothing is trimmed from the
// key. " CACHE_SIZE 5" therefore has an empty key and the value "CACHE_SIZE 5", which reads as 0.
// The policy key compares its whole value with "LRU", giving 1 on an exact match and 2 for
// anything else. Other values are read as a leading number, held within the int32 range, with 0
// where no digits lead: "12abc" gives 12 and "x5" gives 0.
const std::vector<ConfigCase>& configCases() {
  // Built on the first call and kept until the program ends, so the reference returned stays
  // valid.
  static const std::vector<ConfigCase> cases = {
      {"the sample file",
       "LISTENING_PORT 8081\nCACHE_SIZE 3\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 1\nCACHE_REPLACEMENT_TYPE LRU\n",
       {{"LISTENING_PORT", 8081},
        {"CACHE_SIZE", 3},
        {"COMPLETION_QUEUE", 1},
        {"THREAD_POOL_SIZE", 1},
        {"CACHE_REPLACEMENT_TYPE", 1}}},
      {"CR LF line ends: numbers still read, \"LRU\\r\" gives 2",
       "LISTENING_PORT 8081\r\nCACHE_SIZE 3\r\nTHREAD_POOL_SIZE -2\r\nCACHE_REPLACEMENT_TYPE LRU\r\n",
       {{"LISTENING_PORT", 8081}, {"CACHE_SIZE", 3}, {"THREAD_POOL_SIZE", -2}, {"CACHE_REPLACEMENT_TYPE", 2}}},
      {"\"LRU\" exactly gives 1", "CACHE_REPLACEMENT_TYPE LRU\n", {{"CACHE_REPLACEMENT_TYPE", 1}}},
      {"\"LRU\" on a last line without a line feed gives 1", "CACHE_REPLACEMENT_TYPE LRU",
       {{"CACHE_REPLACEMENT_TYPE", 1}}},
      {"\"lru\" gives 2", "CACHE_REPLACEMENT_TYPE lru\n", {{"CACHE_REPLACEMENT_TYPE", 2}}},
      {"\"LFU\" gives 2", "CACHE_REPLACEMENT_TYPE LFU\n", {{"CACHE_REPLACEMENT_TYPE", 2}}},
      {"\"1\" gives 2", "CACHE_REPLACEMENT_TYPE 1\n", {{"CACHE_REPLACEMENT_TYPE", 2}}},
      {"\"LRU \" (trailing blank) gives 2", "CACHE_REPLACEMENT_TYPE LRU \n", {{"CACHE_REPLACEMENT_TYPE", 2}}},
      {"\" LRU\" (two blanks) gives 2", "CACHE_REPLACEMENT_TYPE  LRU\n", {{"CACHE_REPLACEMENT_TYPE", 2}}},
      {"empty value gives 2", "CACHE_REPLACEMENT_TYPE \n", {{"CACHE_REPLACEMENT_TYPE", 2}}},
      {"a key given twice: last wins", "CACHE_SIZE 3\nLISTENING_PORT 1\nCACHE_SIZE 7\n",
       {{"CACHE_SIZE", 7}, {"LISTENING_PORT", 1}}},
      {"policy given twice: last wins", "CACHE_REPLACEMENT_TYPE LRU\nCACHE_REPLACEMENT_TYPE LFU\n",
       {{"CACHE_REPLACEMENT_TYPE", 2}}},
      {"policy given twice, LRU last", "CACHE_REPLACEMENT_TYPE LFU\nCACHE_REPLACEMENT_TYPE LRU\n",
       {{"CACHE_REPLACEMENT_TYPE", 1}}},
      {"a line without a blank: whole line is the key, value 0", "CACHE_SIZE\n", {{"CACHE_SIZE", 0}}},
      {"a line without a blank for the policy: 2", "CACHE_REPLACEMENT_TYPE\n", {{"CACHE_REPLACEMENT_TYPE", 2}}},
      {"a line without a blank takes nothing from the next line", "CACHE_SIZE\n5\n", {{"CACHE_SIZE", 0}, {"5", 0}}},
      {"digits followed by letters: the digits", "CACHE_SIZE 12abc\n", {{"CACHE_SIZE", 12}}},
      {"digits, a blank and more digits: the first digits", "LISTENING_PORT 80 81\n", {{"LISTENING_PORT", 80}}},
      {"letters: 0", "CACHE_SIZE abc\n", {{"CACHE_SIZE", 0}}},
      {"letters then digits: 0", "CACHE_SIZE x5\n", {{"CACHE_SIZE", 0}}},
      {"a sign alone: 0", "CACHE_SIZE -\n", {{"CACHE_SIZE", 0}}},
      {"a sign, a blank and digits: 0", "CACHE_SIZE - 5\n", {{"CACHE_SIZE", 0}}},
      {"plus sign", "CACHE_SIZE +7\n", {{"CACHE_SIZE", 7}}},
      {"negative", "THREAD_POOL_SIZE -2\n", {{"THREAD_POOL_SIZE", -2}}},
      {"leading zeros", "LISTENING_PORT 0008081\n", {{"LISTENING_PORT", 8081}}},
      {"eleven nines: 2147483647", "CACHE_SIZE 99999999999\n", {{"CACHE_SIZE", 2147483647}}},
      {"int32 maximum", "CACHE_SIZE 2147483647\n", {{"CACHE_SIZE", 2147483647}}},
      {"one above the maximum", "CACHE_SIZE 2147483648\n", {{"CACHE_SIZE", 2147483647}}},
      {"many digits", "CACHE_SIZE 123456789012345678901234567890\n", {{"CACHE_SIZE", 2147483647}}},
      {"a large negative: -2147483648", "CACHE_SIZE -99999999999\n", {{"CACHE_SIZE", -2147483648LL}}},
      {"int32 minimum", "CACHE_SIZE -2147483648\n", {{"CACHE_SIZE", -2147483648LL}}},
      {"one below the minimum", "CACHE_SIZE -2147483649\n", {{"CACHE_SIZE", -2147483648LL}}},
      {"leading blanks before the number", "CACHE_SIZE    42\n", {{"CACHE_SIZE", 42}}},
      {"leading tab and CR before the number", "CACHE_SIZE \t\r 42\n", {{"CACHE_SIZE", 42}}},
      {"leading blank before the key: the key is empty", " CACHE_SIZE 5\n", {{"", 0}}},
      {"a tab is no separator", "CACHE_SIZE\t5\n", {{"CACHE_SIZE\t5", 0}}},
      {"CR stays part of a key without a value", "CACHE_SIZE\r\n", {{"CACHE_SIZE\r", 0}}},
      {"an empty line gives the empty key with 0", "CACHE_SIZE 3\n\n", {{"CACHE_SIZE", 3}, {"", 0}}},
      {"other keys are stored", "FOO 5\nBAR baz\n", {{"FOO", 5}, {"BAR", 0}}},
      {"keys are case-sensitive", "cache_size 4\nCACHE_SIZE 5\n", {{"cache_size", 4}, {"CACHE_SIZE", 5}}},
      {"a last line without a line feed is read", "CACHE_SIZE 3\nTHREAD_POOL_SIZE 4",
       {{"CACHE_SIZE", 3}, {"THREAD_POOL_SIZE", 4}}},
      {"an empty file: empty map", "", {}},
      {"a missing file: empty map", kNoFile, {}},
  };
  return cases;
}

TEST(GetConfigTest, FileContentsToMap) {
  for (const ConfigCase& c : configCases()) {
    // Lasts for one turn of the loop, so a failure inside readConfig carries the case's name and
    // contents too.
    SCOPED_TRACE(std::string(c.what) + ": " + shown(c.contents));
    EXPECT_EQ(readConfig(c.contents), c.expected);
  }
}

// A directory under the file's name cannot be read as text even by root, whom permission bits
// would not stop. On Linux opening it for reading can succeed and the read then fail, which a
// missing file does not exercise.
TEST(GetConfigTest, UnreadableFileGivesEmptyMap) {
  kvtest::ScratchDir dir;
  fs::create_directories(dir.path() + "/Tavrin.conf");  // a directory in place of the file
  fs::create_directories(dir.path() + "/server/data");
  kvtest::WorkingDir cwd(dir.path() + "/server/data");
  EXPECT_TRUE(FileService().getConfig().empty());
}

TEST(GetConfigTest, PathIsTwoLevelsAboveTheWorkingDirectory) {
  kvtest::ScratchDir dir;
  // Each level holds a different number, so a wrong result tells which file was read: 2 for one
  // level up, 3 for the working directory itself.
  kvtest::writeFile(dir.path() + "/Tavrin.conf", "CACHE_SIZE 1\n");
  kvtest::writeFile(dir.make("server/Tavrin.conf"), "CACHE_SIZE 2\n");
  kvtest::writeFile(dir.make("server/data/Tavrin.conf"), "CACHE_SIZE 3\n");
  kvtest::WorkingDir cwd(dir.path() + "/server/data");
  EXPECT_EQ(FileService().getConfig(), (Config{{"CACHE_SIZE", 1}}));
}

TEST(GetConfigTest, ReadingTwiceGivesTheSameMap) {
  kvtest::ScratchDir dir;
  kvtest::writeFile(dir.path() + "/Tavrin.conf", "CACHE_SIZE 3\nCACHE_REPLACEMENT_TYPE LRU\n");
  fs::create_directories(dir.path() + "/server/data");
  kvtest::WorkingDir cwd(dir.path() + "/server/data");
  // One object serves both reads, so a file position or entries left over from the first would
  // show in the second.
  FileService fs;
  Config first = fs.getConfig();
  EXPECT_EQ(fs.getConfig(), first);
  // Equality of the two reads alone would also hold for two empty maps.
  EXPECT_EQ(first, (Config{{"CACHE_SIZE", 3}, {"CACHE_REPLACEMENT_TYPE", 1}}));
}

// ---------------------------------------------------------------------------
// getClientConfig

struct CommandCase {
  const char* what;
  Contents contents;
  // A vector, so both the order of the rows and repeated rows count in the comparison.
  Rows expected;
};

// Only the first two blanks of a line separate; whatever follows the second is the value, blanks
// included. Three blanks thus give an empty command, an empty key and the value " ", and "PUT  k
// v" gives an empty key with the value "k v". A carriage return stays on the last field present.
// An empty line is a row of three empty strings, while the end of the file after a final line feed
// adds none: "\n" gives one row and "" gives none.
const std::vector<CommandCase>& commandCases() {
  static const std::vector<CommandCase> cases = {
      {"the documented examples",
       "GET k\nPUT k hello world\nDEL k\nPUT k\nGET k extra\nget k\n",
       {{"GET", "k", ""},
        {"PUT", "k", "hello world"},
        {"DEL", "k", ""},
        {"PUT", "k", ""},
        {"GET", "k", "extra"},
        {"get", "k", ""}}},
      {"two blanks after the command: empty key, value the rest", "PUT  k v\nGET  k\nDEL  k\n",
       {{"PUT", "", "k v"}, {"GET", "", "k"}, {"DEL", "", "k"}}},
      {"two blanks after the key: value begins with a blank", "PUT k  v\n", {{"PUT", "k", " v"}}},
      {"a PUT value with inner blanks kept", "PUT k a  b   c d \n", {{"PUT", "k", "a  b   c d "}}},
      {"only blanks", "   \n", {{"", "", " "}}},
      {"one blank", " \n", {{"", "", ""}}},
      {"a line beginning with a blank: empty command", " GET k\n", {{"", "GET", "k"}}},
      {"a carriage return kept at the end of the last field",
       "GET k\r\nPUT k v\r\nPUT k\r\nDEL k x\r\nGET\r\n",
       {{"GET", "k\r", ""}, {"PUT", "k", "v\r"}, {"PUT", "k\r", ""}, {"DEL", "k", "x\r"}, {"GET\r", "", ""}}},
      {"a line without a blank: empty key and value", "GET\nDEL\n", {{"GET", "", ""}, {"DEL", "", ""}}},
      {"a line with one blank at its end", "GET \nPUT k \n", {{"GET", "", ""}, {"PUT", "k", ""}}},
      {"an empty line: a row of three empty strings", "GET a\n\nDEL a\n",
       {{"GET", "a", ""}, {"", "", ""}, {"DEL", "a", ""}}},
      {"a file of one line feed", "\n", {{"", "", ""}}},
      {"a last line without a line feed", "GET a\nDEL b", {{"GET", "a", ""}, {"DEL", "b", ""}}},
      {"a single line without a line feed", "PUT k v", {{"PUT", "k", "v"}}},
      {"a tab is no separator", "GET\tk\nPUT\tk v w\n", {{"GET\tk", "", ""}, {"PUT\tk", "v", "w"}}},
      {"values hold colons and tabs", "PUT k a:b\tc\n", {{"PUT", "k", "a:b\tc"}}},
      {"command words as they are, any case", "put k v\nFOO bar baz\n", {{"put", "k", "v"}, {"FOO", "bar", "baz"}}},
      {"an empty file: no rows", "", {}},
      {"no file at all: no rows", kNoFile, {}},
  };
  return cases;
}

TEST(GetClientConfigTest, FileContentsToRows) {
  for (const CommandCase& c : commandCases()) {
    SCOPED_TRACE(std::string(c.what) + ": " + shown(c.contents));
    Rows rows = readCommands(c.contents);
    EXPECT_EQ(rows, c.expected);
    // Checked apart from the contents, so that a missing field is reported as such: a line like
    // "GET" must still fill key and value with empty strings.
    for (const auto& row : rows) EXPECT_EQ(row.size(), 3u) << "every row has exactly three fields";
  }
}

TEST(GetClientConfigTest, PathIsTheParentOfTheWorkingDirectory) {
  kvtest::ScratchDir dir;
  kvtest::writeFile(dir.path() + "/Mobrel.conf", "GET parent\n");
  // A decoy in the working directory: a reader that looked there first would return "here" instead
  // of "parent".
  kvtest::writeFile(dir.make("client/Mobrel.conf"), "GET here\n");
  kvtest::WorkingDir cwd(dir.path() + "/client");
  EXPECT_EQ(FileService().getClientConfig(), (Rows{{"GET", "parent", ""}}));
}

TEST(GetClientConfigTest, UnreadableFileGivesNoRows) {
  kvtest::ScratchDir dir;
  // Put where "../Mobrel.conf" leads from the client directory, so the reader finds the name but
  // no text behind it.
  fs::create_directories(dir.path() + "/Mobrel.conf");  // a directory in place of the file
  fs::create_directories(dir.path() + "/client");
  kvtest::WorkingDir cwd(dir.path() + "/client");
  EXPECT_TRUE(FileService().getClientConfig().empty());
}

// The number stands in both key and value, so a row lost, repeated or out of place breaks the
// comparison. With i = 12 the line "PUT k12 v 12" must give "PUT", "k12" and "v 12", the blank
// inside the value kept.
TEST(GetClientConfigTest, LongFileKeepsOrder) {
  std::string contents;
  Rows expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "k" + std::to_string(i);
    contents += "PUT " + key + " v " + std::to_string(i) + "\n";
    expected.push_back({"PUT", key, "v " + std::to_string(i)});
  }
  EXPECT_EQ(readCommands(contents), expected);
}

}  // namespace
