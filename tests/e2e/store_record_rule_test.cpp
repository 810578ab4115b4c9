// One rule for a sound record, in the store tool as in the server: where a
// key's latest line names a record that is not whole, its earlier line that
// counts stands. Over stores a few bytes long, each case is judged by the
// real tool (check, dump, compact) and by the real Tavrin on the same
// directory: the dump holds exactly what the server answers, before and
// after the server's start restates the key, and so does the compacted
// store.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "StoreFixtures.h"
#include "StoreTool.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"

namespace {

using namespace std::chrono_literals;
using kvtest::Method;

constexpr auto kStartLimit = 20s;
constexpr const char* kNotFound = "key not found";

// "a" lives in 7.txt; "b", sound in every case, in 8.txt.
const std::string kSoundB = "b:3:1:0\n";

struct RuleCase {
  std::string title;
  std::string linesOfA;  // metadata.txt's lines for "a", first in the file
  std::string shard7;
  std::string served;                    // what a get of "a" answers
  int dumpStatus;                        // without --skip-damaged
  std::vector<std::string> checkLines;   // lines check's report must hold
  std::string toolNote;                  // a line on dump's standard error
};

std::string pastEnd(size_t bytes) { return "record past the end of 7.txt (" + std::to_string(bytes) + " bytes)"; }
const std::string kNotTheKey = "the bytes in front of the value in 7.txt are not the key";
const std::string kZero = "the value in 7.txt holds a zero byte, which no stored value does";
const std::string kEarlierHeader = "keys served from an earlier line (their latest lines' records are not whole): 1";
const std::string kServedHello = "  key \"a\" from 7.txt at 1, 5 bytes";
const std::string kDumpsHello =
    "dump: key \"a\": its latest line's record is not whole; dumping its earlier record (7.txt at 1, 5 bytes)";

std::vector<RuleCase> ruleCases() {
  const std::string zeroed("awo\0ld", 6);
  return {
      {"cut past the shard's end, over a sound record", "a:5:1:0\na:5:7:0\n", "ahelloaworl", "hello", 0,
       {"  line 2: key \"a\": " + pastEnd(11), kEarlierHeader, kServedHello}, kDumpsHello},
      {"cut past the shard's end, no earlier record", "a:5:1:0\n", "awor", kNotFound, 1,
       {"  line 1: key \"a\": " + pastEnd(4), "records that cannot be served: 1",
        "  key \"a\" in 7.txt at 1, 5 bytes: record past the end of the shard (4 bytes)"},
       "dump: cannot reproduce key \"a\" (7.txt at 1): record past the end of the shard (4 bytes)"},
      {"other bytes than the key, over a sound record", "a:5:1:0\na:5:7:0\n", "ahelloXworld", "hello", 0,
       {"  line 2: key \"a\": " + kNotTheKey, kEarlierHeader, kServedHello}, kDumpsHello},
      {"other bytes than the key, no earlier record", "a:5:1:0\n", "Xworld", kNotFound, 1,
       {"  line 1: key \"a\": " + kNotTheKey,
        "  key \"a\" in 7.txt at 1, 5 bytes: the bytes in front of the value do not match the key"},
       "dump: cannot reproduce key \"a\" (7.txt at 1): the bytes in front of the value do not match the key"},
      {"a zero byte in the value, over a sound record", "a:5:1:0\na:5:7:0\n", "ahello" + zeroed, "hello", 0,
       {"  line 2: key \"a\": " + kZero, kEarlierHeader, kServedHello}, kDumpsHello},
      {"a zero byte in the value, no earlier record", "a:5:1:0\n", zeroed, kNotFound, 1,
       {"  line 1: key \"a\": " + kZero, "  key \"a\" in 7.txt at 1, 5 bytes: value holds a zero byte"},
       "dump: cannot reproduce key \"a\" (7.txt at 1): value holds a zero byte"},
      {"two damaged latest lines over one sound", "a:5:1:0\na:5:7:0\na:5:13:0\n", "ahelloXworld" + zeroed, "hello",
       0, {"  line 2: key \"a\": " + kNotTheKey, "  line 3: key \"a\": " + kZero, kEarlierHeader, kServedHello},
       kDumpsHello},
      {"a damaged latest line over a deletion", "a:5:1:0\na:5:1:1\na:5:7:0\n", "ahelloaworl", kNotFound, 0,
       {"  line 3: key \"a\": " + pastEnd(11), kEarlierHeader, "  key \"a\": deleted by an earlier line"},
       "dump: key \"a\": its latest line's record is not whole, and an earlier line deletes it; left out"},
  };
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

bool holdsLine(const std::string& text, const std::string& line) {
  const auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// The dump of a store that answers `answers` (of "a" and "b").
std::string dumpOf(const std::map<std::string, std::string>& answers) {
  std::string out;
  for (const auto& [key, answer] : answers) {
    if (answer != kNotFound) out += nlohmann::json({{"key", key}, {"value", answer}}).dump() + "\n";
  }
  return out;
}

// What the real server started on `tree` answers for "a" and "b"; the
// server's start restates a key it passed over, so the files change.
std::map<std::string, std::string> servedBy(kvtest::TavrinTree& tree, int port) {
  std::map<std::string, std::string> answers;
  auto server = kvtest::startTavrin(tree);
  EXPECT_TRUE(kvtest::waitUntilListening(*server, port, kStartLimit)) << server->out() << server->err();
  auto stub = kvtest::makeStub(port);
  for (const char* key : {"a", "b"}) answers[key] = kvtest::callWithin(*stub, Method::Get, key, "", 30s);
  server->kill(SIGTERM);
  EXPECT_NE(server->wait(10s), -1);
  return answers;
}

TEST(StoreRecordRule, TheToolServesWhatTheServerServesWhereALatestRecordIsNotWhole) {
  for (const auto& c : ruleCases()) {
    SCOPED_TRACE(c.title);
    kvtest::TavrinTree tree;
    const int port = kvtest::freePort();
    tree.writeConfig(kvtest::tavrinConfig(port, 2, 1, 1, "LRU"));
    const std::string dir = tree.workdir();
    kvtest::writeFile(dir + "/metadata.txt", c.linesOfA + kSoundB);
    kvtest::writeFile(dir + "/7.txt", c.shard7);
    kvtest::writeFile(dir + "/8.txt", "bxyz");
    const std::map<std::string, std::string> expected = {{"a", c.served}, {"b", "xyz"}};
    const std::string wanted = dumpOf(expected);

    // check: every damaged line named, the key's fate said, exit status 1.
    const auto check = kvtest::runStoreTool({"check", dir}, tree.root());
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    for (const auto& line : c.checkLines) {
      EXPECT_TRUE(holdsLine(check.out, line)) << "wanted the line: " << line << "\nin:\n" << check.out;
    }
    EXPECT_EQ(lines(check.out).back(), "damaged") << check.out;
    const auto json = nlohmann::json::parse(kvtest::runStoreTool({"check", "--json", dir}, tree.root()).out);
    EXPECT_EQ(json["sound"], false) << json.dump();
    EXPECT_EQ(json["served_earlier"].size(), c.dumpStatus == 0 ? 1u : 0u) << json.dump();
    EXPECT_EQ(json["damaged"].size(), c.dumpStatus == 0 ? 0u : 1u) << json.dump();

    // dump: what the server serves; a key with no line that counts refused
    // unless skipped.
    const auto dump = kvtest::runStoreTool({"dump", dir}, tree.root());
    EXPECT_EQ(dump.status, c.dumpStatus) << dump.err;
    EXPECT_EQ(dump.out, wanted);
    EXPECT_TRUE(holdsLine(dump.err, c.toolNote)) << "wanted the line: " << c.toolNote << "\nin:\n" << dump.err;
    const auto skipping = kvtest::runStoreTool({"dump", "--skip-damaged", dir}, tree.root());
    EXPECT_EQ(skipping.status, 0) << skipping.err;
    EXPECT_EQ(skipping.out, wanted);

    // compact, on a copy: refused as damaged, then done with --drop-damaged,
    // keeping the earlier record; the result is sound and dumps the same.
    const auto files = kvtest::filesOf(dir);
    kvtest::ScratchDir copyRoot;
    const std::string copy = copyRoot.make("data/");
    kvtest::restoreFiles(copy, files);
    const auto refused = kvtest::runStoreTool({"compact", copy}, copyRoot.path());
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(kvtest::filesOf(copy), files);
    const auto compacted = kvtest::runStoreTool({"compact", "--drop-damaged", copy}, copyRoot.path());
    EXPECT_EQ(compacted.status, 0) << compacted.err;
    const auto compactedCheck = kvtest::runStoreTool({"check", copy}, copyRoot.path());
    EXPECT_EQ(compactedCheck.status, 0) << compactedCheck.out;
    EXPECT_EQ(kvtest::runStoreTool({"dump", copy}, copyRoot.path()).out, wanted);

    // The server on the same directory answers what the dump holds, and
    // after its start restated the key, the dump is still the same.
    EXPECT_EQ(servedBy(tree, port), expected);
    const auto afterStart = kvtest::runStoreTool({"dump", dir}, tree.root());
    EXPECT_EQ(afterStart.status, 0) << afterStart.err;
    EXPECT_EQ(afterStart.out, wanted);
    EXPECT_EQ(kvtest::runStoreTool({"check", dir}, tree.root()).status, 0);

    // The compacted store, served.
    kvtest::restoreFiles(dir, kvtest::filesOf(copy));
    EXPECT_EQ(servedBy(tree, port), expected);
  }
}

}  // namespace
