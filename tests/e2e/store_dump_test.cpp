// tavrin-store dump and load: a round trip over random stores and over the
// byte strings that are hardest to carry, and a load that is all or nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "JsonBytes.h"
#include "KVStorage.h"
#include "StoreFixtures.h"
#include "StoreTool.h"
#include "TestSupport.h"
#include "store/directory/DirectoryLock.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct TransferTree {
  kvtest::ScratchDir scratch;
  std::string source = scratch.make("a/source/");
  std::string target = scratch.path() + "/a/target";  // made by load
  std::string input = scratch.path() + "/input.jsonl";

  kvtest::ToolRun dump(const std::string& dir) const { return kvtest::runStoreTool({"dump", dir}, scratch.path()); }
  kvtest::ToolRun load(const std::string& dir, const std::string& lines,
                       const std::map<std::string, std::string>& env = {}) const {
    kvtest::writeFile(input, lines);
    return kvtest::runStoreTool({"load", dir}, scratch.path(), input, env);
  }
};

std::vector<std::string> keysOfDump(const std::string& text) {
  std::vector<std::string> keys;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (!line.is_object()) return {"<not a JSON object: " + text.substr(start, end - start) + ">"};
    keys.push_back(line.value("key", "<base64 " + line.value("key_base64", std::string()) + ">"));
  }
  return keys;
}

// The dump's lines, and which of them carry a key or value that is not
// UTF-8 text (as base64): load refuses those, as the server could never
// have received the key or sent the value back.
struct DumpLines {
  std::vector<std::string> text;    // lines load takes
  std::vector<size_t> notText;      // line numbers (from 1) load refuses
  std::string textOnly() const {
    std::string out;
    for (const auto& line : text) out += line + "\n";
    return out;
  }
};

DumpLines splitDump(const std::string& dump) {
  DumpLines lines;
  size_t start = 0, number = 1;
  for (size_t end; (end = dump.find('\n', start)) != std::string::npos; start = end + 1, ++number) {
    const std::string line = dump.substr(start, end - start);
    if (line.find("_base64\"") != std::string::npos) {
      lines.notText.push_back(number);
    } else {
      lines.text.push_back(line);
    }
  }
  return lines;
}

TEST(StoreDump, DumpThenLoadIntoAnEmptyDirectoryAnswersAsTheOriginal) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TransferTree tree;
    const kvtest::History history = kvtest::writeRandomHistory(tree.source, seed, 300, 40);
    const auto dumped = tree.dump(tree.source);
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(keysOfDump(dumped.out).size(), history.livePairs().size());

    // Every line that is not text is refused by its number, and nothing stored.
    const DumpLines lines = splitDump(dumped.out);
    if (!lines.notText.empty()) {
      const auto refused = tree.load(tree.target, dumped.out);
      EXPECT_EQ(refused.status, 1);
      for (size_t number : lines.notText) {
        EXPECT_NE(refused.err.find("load: line " + std::to_string(number) + ": "), std::string::npos) << refused.err;
      }
      EXPECT_FALSE(kvtest::fileExists(tree.target));
    }

    const auto loaded = tree.load(tree.target, lines.textOnly());
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    std::vector<std::string> textKeys;
    for (const auto& key : history.keys()) {
      if (storetool::isUtf8(key)) textKeys.push_back(key);
    }
    auto expected = kvtest::answersOf(tree.source, textKeys);
    for (auto& [key, answer] : expected) {
      // A text key whose value is not text was left out with its line.
      if (!storetool::isUtf8(answer)) answer = "key not found";
    }
    EXPECT_EQ(kvtest::answersOf(tree.target, textKeys), expected);
    EXPECT_EQ(tree.dump(tree.target).out, lines.textOnly());
  }
}

TEST(StoreDump, CarriesEveryByteStringTheStoreHolds) {
  std::string allBytes;
  for (int b = 1; b < 256; ++b) {
    if (b != ':' && b != '\n') allBytes += static_cast<char>(b);
  }
  const Pairs pairs = {
      {"", ""},
      {"empty value", ""},
      {std::string(255, 'k'), std::string(255, 'v')},
      {"blanks", "  two  blanks  "},
      {"colons and line feeds", "a:b\nc:\n"},
      {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"not text \xFF", "\x80\x81 not text either"},
      {allBytes.substr(0, 255), allBytes.substr(0, 255)},
      {"quote \" and backslash \\", "\x01\x1F\x7F"},
  };
  TransferTree tree;
  kvtest::storeOnce(tree.source, pairs);
  const auto dumped = tree.dump(tree.source);
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  // Sorted by key bytes; the first lines as they are written.
  const auto keys = keysOfDump(dumped.out);
  ASSERT_EQ(keys.size(), pairs.size()) << dumped.out;
  EXPECT_EQ(dumped.out.substr(0, dumped.out.find('\n') + 1), "{\"key\":\"\",\"value\":\"\"}\n");
  EXPECT_NE(dumped.out.find("{\"key_base64\":\"bm90IHRleHQg/w==\",\"value_base64\":\"gIEgbm90IHRleHQgZWl0aGVy\"}\n"),
            std::string::npos)
      << dumped.out;

  // Load takes the pairs that are text and refuses the others by line.
  const DumpLines lines = splitDump(dumped.out);
  EXPECT_EQ(lines.notText.size(), 2u) << dumped.out;
  const auto refused = tree.load(tree.target, dumped.out);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("key is not UTF-8 text"), std::string::npos) << refused.err;
  ASSERT_EQ(tree.load(tree.target, lines.textOnly()).status, 0);
  std::vector<std::string> asked;
  for (const auto& [key, value] : pairs) asked.push_back(key);
  const auto answers = kvtest::answersOf(tree.target, asked);
  const auto original = kvtest::answersOf(tree.source, asked);
  size_t carried = 0;
  for (const auto& [key, value] : pairs) {
    EXPECT_EQ(original.at(key), value) << "key of " << key.size() << " bytes";
    if (answers.at(key) != "key not found") {
      EXPECT_EQ(answers.at(key), value) << "key of " << key.size() << " bytes";
      ++carried;
    }
  }
  EXPECT_EQ(carried, pairs.size() - 2);
}

struct BadLineCase {
  std::string line;
  std::string why;
};

TEST(StoreLoad, RefusesABadLineAndStoresNothing) {
  const BadLineCase cases[] = {
      {"not json", "not a JSON object"},
      {"[\"k\",\"v\"]", "not a JSON object"},
      {"{\"key\":\"k\"}", "no \"value\""},
      {"{\"value\":\"v\"}", "no \"key\""},
      {"{\"key\":\"k\",\"value\":\"v\",\"ttl\":3}", "unknown member \"ttl\""},
      {"{\"key\":\"k\",\"key_base64\":\"aw==\",\"value\":\"v\"}", "both \"key\" and \"key_base64\""},
      {"{\"key\":7,\"value\":\"v\"}", "\"key\" is not a string"},
      {"{\"key_base64\":\"a\",\"value\":\"v\"}", "\"key_base64\" is not base64"},
      {"{\"key\":\"a:b\",\"value\":\"v\"}", "invalid key"},
      {"{\"key\":\"a\\nb\",\"value\":\"v\"}", "invalid key"},
      {"{\"key\":\"" + std::string(256, 'k') + "\",\"value\":\"v\"}", "key too long"},
      {"{\"key\":\"k\",\"value\":\"" + std::string(256, 'v') + "\"}", "value too long"},
      {"{\"key\":\"k\",\"value\":\"a\\u0000b\"}", "invalid value"},
      // The server's key and value are text: it could never receive the key
      // nor send the value back.
      {"{\"key_base64\":\"/w==\",\"value\":\"v\"}", "key is not UTF-8 text; the server cannot receive it"},
      {"{\"key_base64\":\"wK8=\",\"value\":\"v\"}", "key is not UTF-8 text; the server cannot receive it"},
      {"{\"key\":\"k\",\"value_base64\":\"gA==\"}", "value is not UTF-8 text; the server cannot send it back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TransferTree tree;
    kvtest::writeRandomHistory(tree.source, 5, 50, 10);
    const Files before = kvtest::filesOf(tree.source);
    const auto run = tree.load(tree.source, "{\"key\":\"good\",\"value\":\"pair\"}\n" + c.line + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("load: line 2: " + c.why + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing stored"), std::string::npos) << run.err;
    EXPECT_EQ(kvtest::filesOf(tree.source), before);
  }
}

TEST(StoreLoad, AFailedWriteTakesBackTheWholeLoad) {
  for (const std::string failure : {"write:1", "write:7", "flush"}) {
    SCOPED_TRACE(failure);
    TransferTree tree;
    kvtest::writeRandomHistory(tree.source, 9, 80, 20);
    const Files before = kvtest::filesOf(tree.source);
    std::string lines;
    for (int i = 0; i < 10; ++i) lines += "{\"key\":\"new" + std::to_string(i) + "\",\"value\":\"v\"}\n";
    const auto run = tree.load(tree.source, lines, {{"TAVRIN_STORE_TEST_FAIL", failure}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("taking back this load"), std::string::npos) << run.err;
    EXPECT_EQ(kvtest::filesOf(tree.source), before);
  }
}

TEST(StoreLoad, IntoAnEmptyDirectoryItWritesTheBytesOfOnePutPerLine) {
  const Pairs pairs = {{"b", "2"}, {"a", "1"}, {"", ""}, {"a", "again"}, {"\xC3\xA9", "caf\xC3\xA9"}};
  std::string lines;
  for (const auto& [key, value] : pairs) lines += nlohmann::json({{"key", key}, {"value", value}}).dump() + "\n";
  TransferTree tree;
  const auto run = tree.load(tree.target, lines);
  ASSERT_EQ(run.status, 0) << run.err;
  kvtest::ScratchDir reference;
  kvtest::storeOnce(reference.path(), pairs);
  EXPECT_EQ(kvtest::filesOf(tree.target), kvtest::filesOf(reference.path()));
}

TEST(StoreLoad, AFailedWriteIntoAnEmptyDirectoryLeavesItEmpty) {
  for (const std::string failure : {"write:1", "write:7", "flush"}) {
    SCOPED_TRACE(failure);
    TransferTree tree;
    std::string lines;
    for (int i = 0; i < 10; ++i) lines += "{\"key\":\"new" + std::to_string(i) + "\",\"value\":\"v\"}\n";
    const auto run = tree.load(tree.target, lines, {{"TAVRIN_STORE_TEST_FAIL", failure}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("taking back this load"), std::string::npos) << run.err;
    EXPECT_TRUE(kvtest::filesOf(tree.target).empty());
  }
}

TEST(StoreLoad, LaterPairsWinAndAnExistingStoreKeepsTheRest) {
  TransferTree tree;
  kvtest::storeOnce(tree.source, {{"kept", "old"}, {"replaced", "old"}});
  const auto run = tree.load(tree.source, "{\"key\":\"replaced\",\"value\":\"first\"}\n\n"
                                          "{\"key\":\"replaced\",\"value\":\"second\"}\n{\"key\":\"new\",\"value\":\"\"}\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(kvtest::answersOf(tree.source, {"kept", "replaced", "new"}),
            (Files{{"kept", "old"}, {"replaced", "second"}, {"new", ""}}));
}

// The two ways a backup goes back into a store: a load into the store
// itself puts the dump's pairs over what is there now, while a load into an
// empty directory that then takes the store's place gives back exactly what
// the backup held. Between the backup and the load one key was deleted, one
// added and one changed.
struct RestoreCase {
  const char* name;
  bool intoEmptyDirectory;
  Files answers;  // of "kept", "deleted-since", "added-since"
};

void deleteKey(const std::string& dir, const std::string& key) {
  kvtest::WorkingDir in(dir);
  FileService store;
  ASSERT_TRUE(store.getMetaData());
  ASSERT_EQ(store.popKeyFile(key), 1) << key;
}

TEST(StoreLoad, AnEmptyDirectorySwappedInRestoresTheBackupWhileALoadIntoTheStoreMerges) {
  const RestoreCase cases[] = {
      {"load into the store", false,
       {{"kept", "backed-up"}, {"deleted-since", "backed-up"}, {"added-since", "after the backup"}}},
      {"load into an empty directory, swapped in", true,
       {{"kept", "backed-up"}, {"deleted-since", "backed-up"}, {"added-since", "key not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferTree tree;
    kvtest::storeOnce(tree.source, {{"kept", "backed-up"}, {"deleted-since", "backed-up"}});
    const auto backup = tree.dump(tree.source);
    ASSERT_EQ(backup.status, 0) << backup.err;
    kvtest::storeOnce(tree.source, {{"kept", "after the backup"}, {"added-since", "after the backup"}});
    deleteKey(tree.source, "deleted-since");

    if (c.intoEmptyDirectory) {
      const std::string restored = tree.scratch.make("a/restored/");
      const auto run = tree.load(restored, backup.out);
      ASSERT_EQ(run.status, 0) << run.err;
      fs::rename(tree.source, tree.scratch.path() + "/a/before-restore");
      fs::rename(restored, tree.source);
    } else {
      const auto run = tree.load(tree.source, backup.out);
      ASSERT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(kvtest::answersOf(tree.source, {"kept", "deleted-since", "added-since"}), c.answers);
  }
}

TEST(StoreLoad, RefusesWhileAnotherProcessHoldsTheDirectory) {
  TransferTree tree;
  DirectoryLock held(tree.source);
  ASSERT_TRUE(held.held());
  const auto run = tree.load(tree.source, "{\"key\":\"k\",\"value\":\"v\"}\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("another process holds the data directory"), std::string::npos) << run.err;
  EXPECT_TRUE(kvtest::filesOf(tree.source).empty());
}

TEST(StoreDump, AValueThatCannotBeReadIsReportedNotDumpedEmpty) {
  TransferTree tree;
  kvtest::storeOnce(tree.source, {{"a", "hello"}, {"b", "fine"}});
  // "a" lives in 7.txt: put a FIFO in its place.
  ASSERT_EQ(::unlink((tree.source + "/7.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((tree.source + "/7.txt").c_str(), 0644), 0);
  const auto run = tree.dump(tree.source);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot reproduce key \"a\" (7.txt at 1): shard is not a regular file (FIFO)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "{\"key\":\"b\",\"value\":\"fine\"}\n");
}

struct DamagedDumpCase {
  std::string title;
  std::string shard7;  // 7.txt, where "a" lives; "b" is sound in 8.txt
  std::string why;
};

// A record that check calls damaged would come out of a dump cut short or
// wrong, and a load of that dump would launder it into a sound store: dump
// names it and leaves it out, and fails unless told to skip it.
TEST(StoreDump, NamesEveryRecordItCannotReproduceAndFailsUnlessToldToSkipThem) {
  const DamagedDumpCase cases[] = {
      {"key bytes that do not match", "Xhello", "the bytes in front of the value do not match the key"},
      {"a zero byte in the value", std::string("ahe\0lo", 6), "value holds a zero byte"},
      {"a record past the shard's end", "ahel", "record past the end of the shard (4 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TransferTree tree;
    kvtest::writeFile(tree.source + "/metadata.txt", "a:5:1:0\nb:3:1:0\n");
    kvtest::writeFile(tree.source + "/7.txt", c.shard7);
    kvtest::writeFile(tree.source + "/8.txt", "bxyz");
    const std::string sound = "{\"key\":\"b\",\"value\":\"xyz\"}\n";

    const auto strict = tree.dump(tree.source);
    EXPECT_EQ(strict.status, 1);
    EXPECT_NE(strict.err.find("dump: cannot reproduce key \"a\" (7.txt at 1): " + c.why + "\n"), std::string::npos)
        << strict.err;
    EXPECT_NE(strict.err.find("--skip-damaged"), std::string::npos) << strict.err;
    EXPECT_EQ(strict.out, sound);

    const auto skipping = kvtest::runStoreTool({"dump", "--skip-damaged", tree.source}, tree.scratch.path());
    EXPECT_EQ(skipping.status, 0) << skipping.err;
    EXPECT_NE(skipping.err.find("dump: skipping key \"a\" (7.txt at 1): " + c.why + "\n"), std::string::npos)
        << skipping.err;
    EXPECT_EQ(skipping.out, sound);
  }
}

// What a whole load of `lines` makes of the store files `before`.
Files loadedFiles(const Files& before, const std::string& lines) {
  TransferTree reference;
  const std::string dir = reference.scratch.make("a/reference/");
  kvtest::restoreFiles(dir, before);
  const auto run = reference.load(dir, lines);
  EXPECT_EQ(run.status, 0) << run.err;
  return kvtest::filesOf(dir);
}

// The tool's staging mark, which a run killed during its swap may leave in
// the data directory beside either store.
bool takeMark(Files& files) { return files.erase(".tavrin-store-staging") == 1; }

std::string pairLines(int count, const std::string& prefix) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += nlohmann::json({{"key", prefix + std::to_string(i)}, {"value", "value " + std::to_string(i)}}).dump() + "\n";
  }
  return lines;
}

struct LoadKillCase {
  std::string step;
  bool loaded;    // the directory holds the loaded store afterwards
  bool markLeft;  // with the tool's mark beside it
};

TEST(StoreLoad, AKillAtAnyStepLeavesTheStoreAsItWasOrWithEveryPair) {
  const LoadKillCase cases[] = {
      {"made", false, false},    {"written", false, false}, {"flushed", false, false}, {"marked", false, true},
      {"exchanged", true, true}, {"swapped", true, false},
  };
  for (const bool existing : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(existing ? "into a store" : "into a new directory") + ", killed after " + c.step);
      TransferTree tree;
      const std::string dir = existing ? tree.source : tree.target;
      if (existing) kvtest::writeRandomHistory(dir, 13, 200, 30);
      const Files before = existing ? kvtest::filesOf(dir) : Files{};
      const std::string lines = pairLines(60, "new ");
      const Files after = loadedFiles(before, lines);

      const auto killed = tree.load(dir, lines, {{"TAVRIN_STORE_TEST_KILL", c.step}});
      EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
      Files found = kvtest::filesOf(dir);
      EXPECT_EQ(takeMark(found), c.markLeft);
      EXPECT_EQ(found, c.loaded ? after : before);

      // The next run clears what was left and loads on top.
      const auto next = tree.load(dir, "{\"key\":\"one more\",\"value\":\"v\"}\n");
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_NE(next.err.find("left by an interrupted run"), std::string::npos) << next.err;
      EXPECT_FALSE(kvtest::fileExists(dir + "/../." + (existing ? "source" : "target") + ".loading"));
      Files last = kvtest::filesOf(dir);
      EXPECT_FALSE(takeMark(last));
      const auto check = kvtest::runStoreTool({"check", dir}, tree.scratch.path());
      EXPECT_EQ(check.status, 0) << check.out;
    }
  }
}

TEST(StoreLoad, KilledAtRandomMomentsItLeavesTheStoreAsItWasOrWithEveryPair) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "into a store" : "into a new directory");
    TransferTree tree;
    const std::string dir = existing ? tree.source : tree.target;
    if (existing) kvtest::writeRandomHistory(dir, 17, 6000, 2000);
    const Files before = existing ? kvtest::filesOf(dir) : Files{};
    const std::string lines = pairLines(20000, "loaded key ");
    kvtest::writeFile(tree.input, lines);

    // How long one whole run takes here, to spread the kills over it.
    const auto start = std::chrono::steady_clock::now();
    const Files after = loadedFiles(before, lines);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    std::mt19937 rng(existing ? 31 : 37);
    int sawBefore = 0, sawAfter = 0;
    for (int i = 0; i < 5; ++i) {
      const auto delay = std::chrono::microseconds(rng() % (full.count() + 1));
      SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of " + std::to_string(full.count()));
      {
        kvtest::StoreTool tool({"load", dir}, tree.scratch.path(), tree.input);
        std::this_thread::sleep_for(delay);
        tool.kill(SIGKILL);
        tool.wait();
      }
      Files found = fs::exists(dir) ? kvtest::filesOf(dir) : Files{};
      takeMark(found);
      ASSERT_TRUE(found == before || found == after) << "a partial load";
      (found == before ? sawBefore : sawAfter)++;
      // Back to the store as it was, for the next kill; the next run
      // clears what this one left beside it.
      if (fs::exists(dir)) kvtest::restoreFiles(dir, before);
    }
    std::cout << "kills that left the store as it was: " << sawBefore << ", with every pair: " << sawAfter << "\n";
    const auto last = tree.load(dir, lines);
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(kvtest::filesOf(dir), after);
  }
}

}  // namespace
