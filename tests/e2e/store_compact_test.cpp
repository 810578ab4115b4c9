// tavrin-store compact over random histories written through the store's
// own code: afterwards every key answers as before and the files are what
// the store writes when each live key is stored once in the tool's order.
// Then failures injected at each step and SIGKILL at random moments: the
// directory is always exactly the old store or exactly the new one, and the
// next run clears what was left.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "StoreFixtures.h"
#include "StoreTool.h"
#include "TestSupport.h"
#include "store/directory/DirectoryLock.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A data directory at root/a/b, as a server would run in it, with its
// staging place beside it.
struct CompactTree {
  kvtest::ScratchDir scratch;
  std::string dir = scratch.make("a/b/");
  std::string staging = scratch.path() + "/a/.b.compacting";
  // What compacting `history` must give, byte for byte.
  Files expected(const kvtest::History& history) const {
    kvtest::ScratchDir reference;
    kvtest::storeOnce(reference.path(), history.livePairs());
    return kvtest::filesOf(reference.path());
  }
  kvtest::ToolRun compact(const std::map<std::string, std::string>& env = {},
                          const std::vector<std::string>& flags = {}) const {
    std::vector<std::string> args{"compact"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(dir);
    return kvtest::runStoreTool(args, scratch.path(), "", env);
  }
};

TEST(StoreCompact, RandomHistoriesAnswerAsBeforeWithTheFilesOfOneStoreEach) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    CompactTree tree;
    const kvtest::History history = kvtest::writeRandomHistory(tree.dir, seed, 400, 40);
    const auto before = kvtest::answersOf(tree.dir, history.keys());

    const auto run = tree.compact();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(" -> " + std::to_string(history.livePairs().size()) + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(kvtest::answersOf(tree.dir, history.keys()), before);
    EXPECT_EQ(kvtest::filesOf(tree.dir), tree.expected(history));
    EXPECT_FALSE(kvtest::fileExists(tree.staging));

    const auto check = kvtest::runStoreTool({"check", tree.dir}, tree.scratch.path());
    EXPECT_EQ(check.status, 0) << check.out;
    // A second compaction has nothing left to reclaim and changes no byte.
    const Files once = kvtest::filesOf(tree.dir);
    ASSERT_EQ(tree.compact().status, 0);
    EXPECT_EQ(kvtest::filesOf(tree.dir), once);
  }
}

TEST(StoreCompact, AnEmptyStoreStaysEmpty) {
  CompactTree tree;
  const auto run = tree.compact();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(kvtest::filesOf(tree.dir).empty());
  // Only deleted keys: nothing is live, so nothing is kept.
  kvtest::writeFile(tree.dir + "/metadata.txt", "a:5:1:0\na:5:1:1\n");
  kvtest::writeFile(tree.dir + "/7.txt", "ahello");
  EXPECT_EQ(tree.compact().status, 0);
  EXPECT_TRUE(kvtest::filesOf(tree.dir).empty());
}

// The tool's staging mark: in the data directory only for the moment of a
// swap, so a run killed there may leave it beside either store.
const std::string kMark = ".tavrin-store-staging";

// `files` less the mark, and whether it was there.
bool takeMark(Files& files) { return files.erase(kMark) == 1; }

struct InjectedCase {
  std::string variable;
  std::string value;
  int status;       // of the interrupted run
  bool swappedIn;   // the directory holds the new store afterwards
  bool markLeft = false;  // and the tool's mark beside it
};

TEST(StoreCompact, AFailureOrAKillAtAnyStepLeavesTheOldStoreOrTheNewOne) {
  const InjectedCase cases[] = {
      {"TAVRIN_STORE_TEST_FAIL", "write:1", 1, false},
      {"TAVRIN_STORE_TEST_FAIL", "write:25", 1, false},
      {"TAVRIN_STORE_TEST_FAIL", "flush", 1, false},
      {"TAVRIN_STORE_TEST_FAIL", "swap", 1, false},
      {"TAVRIN_STORE_TEST_KILL", "made", 128 + SIGKILL, false},
      {"TAVRIN_STORE_TEST_KILL", "written", 128 + SIGKILL, false},
      {"TAVRIN_STORE_TEST_KILL", "flushed", 128 + SIGKILL, false},
      {"TAVRIN_STORE_TEST_KILL", "marked", 128 + SIGKILL, false, true},
      {"TAVRIN_STORE_TEST_KILL", "exchanged", 128 + SIGKILL, true, true},
      {"TAVRIN_STORE_TEST_KILL", "swapped", 128 + SIGKILL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    CompactTree tree;
    const kvtest::History history = kvtest::writeRandomHistory(tree.dir, 7, 300, 40);
    ASSERT_GT(history.livePairs().size(), 25u);
    const Files old = kvtest::filesOf(tree.dir);
    const Files compacted = tree.expected(history);
    const auto answers = kvtest::answersOf(tree.dir, history.keys());

    const auto interrupted = tree.compact({{c.variable, c.value}});
    EXPECT_EQ(interrupted.status, c.status) << interrupted.err;
    Files after = kvtest::filesOf(tree.dir);
    EXPECT_EQ(takeMark(after), c.markLeft);
    EXPECT_EQ(after, c.swappedIn ? compacted : old);
    // check tells the mark from a foreign file, and finds the store sound.
    const auto check = kvtest::runStoreTool({"check", tree.dir}, tree.scratch.path());
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("not the store's files"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("tavrin-store's staging mark") != std::string::npos, c.markLeft) << check.out;
    EXPECT_EQ(kvtest::answersOf(tree.dir, history.keys()), answers);
    if (c.status == 1) {
      // A failure cleans up after itself and says the store is unchanged.
      EXPECT_FALSE(kvtest::fileExists(tree.staging));
      EXPECT_NE(interrupted.err.find("is unchanged"), std::string::npos) << interrupted.err;
    }

    const auto next = tree.compact();
    EXPECT_EQ(next.status, 0) << next.err;
    if (c.status != 1) {
      EXPECT_NE(next.err.find("left by an interrupted run"), std::string::npos) << next.err;
    }
    EXPECT_EQ(kvtest::filesOf(tree.dir), compacted);
    EXPECT_FALSE(kvtest::fileExists(tree.staging));
    EXPECT_EQ(kvtest::answersOf(tree.dir, history.keys()), answers);
  }
}

TEST(StoreCompact, KilledAtRandomMomentsItLeavesAWholeStoreAndTheNextRunFinishes) {
  CompactTree tree;
  const kvtest::History history = kvtest::writeRandomHistory(tree.dir, 11, 12000, 3000);
  const Files old = kvtest::filesOf(tree.dir);
  const Files compacted = tree.expected(history);
  const auto answers = kvtest::answersOf(tree.dir, history.keys());

  // How long one whole run takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(tree.compact().status, 0);
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  std::mt19937 rng(2024);
  constexpr int kKills = 10;
  int sawOld = 0, sawNew = 0;
  for (int i = 0; i < kKills; ++i) {
    kvtest::restoreFiles(tree.dir, old);
    const auto delay = std::chrono::microseconds(rng() % (full.count() + 1));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of " + std::to_string(full.count()));
    {
      kvtest::StoreTool tool({"compact", tree.dir}, tree.scratch.path());
      std::this_thread::sleep_for(delay);
      tool.kill(SIGKILL);
      tool.wait();
    }
    Files after = kvtest::filesOf(tree.dir);
    takeMark(after);
    ASSERT_TRUE(after == old || after == compacted) << "a mix of the old store and the new one";
    (after == old ? sawOld : sawNew)++;
    EXPECT_EQ(kvtest::answersOf(tree.dir, history.keys()), answers);

    const auto next = tree.compact();
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(kvtest::filesOf(tree.dir), compacted);
    EXPECT_FALSE(kvtest::fileExists(tree.staging));
  }
  std::cout << "kills that left the old store: " << sawOld << ", the new one: " << sawNew << "\n";
}

struct RefusalCase {
  std::string title;
  Files extra;           // files added to a sound store
  std::string leftover;  // a file put in the staging directory, if any
  std::string said;      // part of the refusal
};

TEST(StoreCompact, RefusesAndChangesNothing) {
  const RefusalCase cases[] = {
      {"a file that is not the store's", {{"notes.txt", "mine"}}, "", "holds files that are not the store's: \"notes.txt\""},
      {"damage", {{"metadata.txt", "a:5:1:0\nb:3:1:0\n"}}, "", "the store is damaged"},
      {"a torn last line", {{"metadata.txt", "a:5:1:0\nb:3"}}, "", "the store is damaged"},
      {"a staging directory holding other files", {}, "notes.txt", "cannot clear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    CompactTree tree;
    kvtest::writeFile(tree.dir + "/metadata.txt", "a:5:1:0\n");
    kvtest::writeFile(tree.dir + "/7.txt", "ahello");
    for (const auto& [name, bytes] : c.extra) kvtest::writeFile(tree.dir + "/" + name, bytes);
    if (!c.leftover.empty()) {
      fs::create_directories(tree.staging);
      kvtest::writeFile(tree.staging + "/" + c.leftover, "x");
    }
    const Files before = kvtest::filesOf(tree.dir);
    const auto run = tree.compact();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(kvtest::filesOf(tree.dir), before);
    EXPECT_EQ(kvtest::fileExists(tree.staging), !c.leftover.empty());
  }
}

TEST(StoreCompact, RefusesWhileAnotherProcessHoldsTheDirectory) {
  CompactTree tree;
  kvtest::writeRandomHistory(tree.dir, 3, 100, 20);
  const Files before = kvtest::filesOf(tree.dir);
  DirectoryLock held(tree.dir);
  ASSERT_TRUE(held.held()) << held.error();
  const auto run = tree.compact();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("another process holds the data directory " + fs::canonical(tree.dir).string()),
            std::string::npos)
      << run.err;
  EXPECT_EQ(kvtest::filesOf(tree.dir), before);
}

TEST(StoreCompact, DropDamagedDropsExactlyTheRecordsThatCannotBeServed) {
  CompactTree tree;
  // "a" sound, "b" past its shard's end, "c" whose key bytes are not there.
  kvtest::writeFile(tree.dir + "/metadata.txt", "a:5:1:0\nb:9:1:0\nc:2:1:0\n");
  kvtest::writeFile(tree.dir + "/7.txt", "ahello");
  kvtest::writeFile(tree.dir + "/8.txt", "bxy");
  kvtest::writeFile(tree.dir + "/9.txt", "Xhi");
  const auto run = tree.compact({}, {"--drop-damaged"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("dropping key \"b\""), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("dropping key \"c\""), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("dropping key \"a\""), std::string::npos) << run.err;
  EXPECT_EQ(kvtest::withoutChecksums(kvtest::filesOf(tree.dir)), (Files{{"metadata.txt", "a:5:1:0\n"}, {"7.txt", "ahello"}}));
}

TEST(StoreCompact, DryRunTellsAndChangesNothing) {
  CompactTree tree;
  kvtest::writeFile(tree.dir + "/metadata.txt", "a:5:1:0\na:2:7:0\n");
  kvtest::writeFile(tree.dir + "/7.txt", "ahelloaxy");
  const Files before = kvtest::filesOf(tree.dir);
  const auto run = tree.compact({}, {"--dry-run"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("would reclaim 6 of 9 shard bytes and 8 of 16 metadata bytes"), std::string::npos)
      << run.out;
  EXPECT_EQ(kvtest::filesOf(tree.dir), before);
  EXPECT_FALSE(kvtest::fileExists(tree.staging));
}

// A directory under a shard's name is not the tool's to move or drop, nor
// is what it holds: compact refuses, even told to drop damage, and leaves
// no staging directory behind to wedge the next run.
TEST(StoreCompact, ADirectoryInAShardsPlaceIsRefusedAndWedgesNothing) {
  CompactTree tree;
  kvtest::writeFile(tree.dir + "/metadata.txt", "a:5:1:0\nc:1:1:0\n");
  kvtest::writeFile(tree.dir + "/7.txt", "ahello");
  fs::create_directory(tree.dir + "/9.txt");  // where "c" lives
  kvtest::writeFile(tree.dir + "/9.txt/notes", "mine");
  const Files before = kvtest::filesOf(tree.dir);
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"--drop-damaged"}, std::vector<std::string>{}}) {
    const auto run = tree.compact({}, flags);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("holds files that are not the store's: \"9.txt/\" \"9.txt/notes\""), std::string::npos)
        << run.err;
    EXPECT_EQ(kvtest::filesOf(tree.dir), before);
    EXPECT_EQ(kvtest::readFile(tree.dir + "/9.txt/notes"), "mine");
    EXPECT_FALSE(kvtest::fileExists(tree.staging));
  }
  // Once the directory is moved away, the store compacts.
  fs::rename(tree.dir + "/9.txt", tree.scratch.path() + "/9.txt.kept");
  const auto run = tree.compact({}, {"--drop-damaged"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(kvtest::withoutChecksums(kvtest::filesOf(tree.dir)), (Files{{"metadata.txt", "a:5:1:0\n"}, {"7.txt", "ahello"}}));
}

// A store that happens to bear the staging directory's name, without the
// tool's mark, is no leftover of an earlier run: it is never cleared.
TEST(StoreCompact, AStoreUnderTheStagingNameWithoutTheMarkIsLeftAlone) {
  CompactTree tree;
  kvtest::writeFile(tree.dir + "/metadata.txt", "a:5:1:0\n");
  kvtest::writeFile(tree.dir + "/7.txt", "ahello");
  fs::create_directories(tree.staging);
  kvtest::writeFile(tree.staging + "/metadata.txt", "b:3:1:0\n");
  kvtest::writeFile(tree.staging + "/8.txt", "bbee");
  const Files store = kvtest::filesOf(tree.dir), other = kvtest::filesOf(tree.staging);
  ASSERT_EQ(kvtest::runStoreTool({"check", tree.staging}, tree.scratch.path()).status, 0);

  const auto run = tree.compact();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot clear " + fs::canonical(tree.staging).string() +
                         ": it does not carry tavrin-store's mark"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(kvtest::filesOf(tree.staging), other);
  EXPECT_EQ(kvtest::filesOf(tree.dir), store);
  // A load stages under a name of its own and leaves that store alone too.
  kvtest::writeFile(tree.scratch.path() + "/input.jsonl", "{\"key\":\"n\",\"value\":\"v\"}\n");
  const auto load = kvtest::runStoreTool({"load", tree.dir}, tree.scratch.path(), tree.scratch.path() + "/input.jsonl");
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(kvtest::filesOf(tree.staging), other);
}

}  // namespace
