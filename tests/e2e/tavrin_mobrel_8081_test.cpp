// Mobrel against the real Tavrin on port 8081, each in a scratch tree of its
// own: the server's configuration at server/Tavrin.conf with its data in
// server/a/b, the client's command file at client/Mobrel.conf, run in
// client/run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "MobrelTree.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Other test programs may hold the port for a while; wait for it, bounded.
constexpr auto kPortLimit = 60s;
constexpr auto kRunLimit = 30s;

class TavrinMobrel : public ::testing::Test {
 protected:
  void SetUp() override {
    serverTree_.writeConfig(kvtest::tavrinConfig(8081, /*cacheSize=*/4, /*queues=*/2, /*threads=*/2, "LRU"));
    auto deadline = std::chrono::steady_clock::now() + kPortLimit;
    while (true) {
      server_ = kvtest::startTavrin(serverTree_);
      if (kvtest::waitUntilListening(*server_, 8081, kRunLimit)) return;
      // A port that is taken makes the server exit with 1; try again later.
      const bool busy =
          server_->wait(0ms) == 1 && server_->out().find("cannot listen on localhost:8081") != std::string::npos;
      if (!busy || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(200ms);
    }
    FAIL() << "the server did not start; stdout:\n" << server_->out() << "\nstderr:\n" << server_->err();
  }

  // Runs Mobrel on `commands`; its exit status and standard output.
  std::pair<int, std::string> runClient(const std::string& commands) {
    clientTree_.writeCommands(commands);
    kvtest::MobrelRun run = clientTree_.run();
    return {run.status, run.out};
  }

  kvtest::TavrinTree serverTree_;
  kvtest::MobrelTree clientTree_;
  std::unique_ptr<kvtest::Process> server_;
};

TEST_F(TavrinMobrel, CommandFileLinesSplitAndReachTheServer) {
  struct Line {
    std::string command;                // one line of the command file, without its line feed
    std::optional<std::string> result;  // the reply Mobrel prints for it; nullopt: nothing
  };
  const std::vector<Line> lines = {
      {"PUT k1 hello big  world", "hello big  world"},                // value keeps its inner blanks
      {"GET k1", "hello big  world"},
      {"PUT  k2 v2", "k2 v2"},                                        // two blanks: the empty key
      {"GET", "k2 v2"},                                               // lone word: the empty key
      {"GET  k2", "k2 v2"},                                           // empty key, rest ignored
      {"PUT k3", ""},                                                 // no value: the empty value
      {"GET k3", ""},
      {"put k1 lower", std::nullopt},                                 // lower case: silent
      {"SET k1 other", std::nullopt},                                 // other word: silent
      {"GET k1", "hello big  world"},
      {"PUT k4 crlf\r", "crlf\r"},                                    // CR stays in the value
      {"GET k4\r", "key not found"},                                  // CR stays in the key
      {"GET k4 extra\r", "crlf\r"},
      {"DEL k1", "successfully deleted for key: k1"},
      {"GET k1", "key not found"},
      {"DEL", "successfully deleted for key: "},
      {"GET  k2", "key not found"},
      {"DEL k1\r", "key not found"},
  };
  std::string commands;
  std::string expected;
  for (size_t i = 0; i < lines.size(); ++i) {
    commands += lines[i].command;
    if (i + 1 < lines.size()) commands += "\n";  // the last line has no line feed
    if (!lines[i].result) continue;
    const std::string word = lines[i].command.substr(0, 3);
    expected += "\nZelvor received " + word + ": " + *lines[i].result + "\n";
  }
  auto [status, out] = runClient(commands);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, expected) << "command file:\n" << commands;
  EXPECT_TRUE(server_->running());
}

TEST_F(TavrinMobrel, SecondClientRunSeesTheFirstRunsData) {
  auto first = runClient("PUT a 1\nPUT b 2\nDEL b\n");
  EXPECT_EQ(first.first, 0);
  EXPECT_EQ(first.second,
            "\nZelvor received PUT: 1\n\nZelvor received PUT: 2\n"
            "\nZelvor received DEL: successfully deleted for key: b\n");
  auto second = runClient("GET a\nGET b\nDEL b\n");
  EXPECT_EQ(second.first, 0);
  EXPECT_EQ(second.second,
            "\nZelvor received GET: 1\n\nZelvor received GET: key not found\n"
            "\nZelvor received DEL: key not found\n");
}

TEST_F(TavrinMobrel, StoredKeyWhoseShardCannotBeReadPrintsReadFailed) {
  // a (7.txt) is pushed out of the cache of 4 by four keys of other shards.
  auto stored = runClient("PUT a hello\nPUT x1 1\nPUT x2 2\nPUT x3 3\nPUT x4 4\n");
  ASSERT_EQ(stored.first, 0);
  const std::string shard = serverTree_.workdir() + "/7.txt";
  std::filesystem::rename(shard, shard + ".aside");
  std::filesystem::create_directory(shard);
  auto failed = runClient("GET a\nGET x1\n");
  EXPECT_EQ(failed.first, 0);
  EXPECT_EQ(failed.second, "\nZelvor received GET: read failed for key:a\n\nZelvor received GET: 1\n");
  std::filesystem::remove(shard);
  std::filesystem::rename(shard + ".aside", shard);
  auto again = runClient("GET a\n");
  EXPECT_EQ(again.second, "\nZelvor received GET: hello\n") << "the value was never lost";
}

}  // namespace
