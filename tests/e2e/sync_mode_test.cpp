// The SYNC setting of the real Tavrin: a word that names no mode stops the
// start; each mode serves, and its syncs show in the metrics (none for no,
// the background rounds' for everysec, one commit per change or group for
// always); what each served is there after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpGet.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"

namespace {

using namespace std::chrono_literals;
using kvtest::Method;

constexpr auto kStartLimit = 20s;
constexpr const char* kRefusal = "SYNC must be no, everysec or always";

struct SyncTree {
  kvtest::TavrinTree tree;
  int port = kvtest::freePort();
  int metricsPort = kvtest::freePort();

  // `sync` follows "SYNC "; null: no such line.
  explicit SyncTree(const char* sync) {
    while (metricsPort == port) metricsPort = kvtest::freePort();
    std::string text = kvtest::tavrinConfig(port, 2, 1, 2, "LRU") + "METRICS_PORT " + std::to_string(metricsPort) + "\n";
    if (sync != nullptr) text += std::string("SYNC ") + sync + "\n";
    tree.writeConfig(text);
  }

  // The value of an unlabelled metric, or nullopt when it is not there.
  std::optional<double> metric(const std::string& name) const {
    auto reply = kvtest::httpGet(metricsPort, "/metrics", 10s);
    if (!reply || reply->status != 200) return std::nullopt;
    std::istringstream lines(reply->body);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return std::nullopt;
  }
};

std::string call(zelvor::Zelvor::Stub& stub, Method method, const std::string& key, const std::string& value = "") {
  return kvtest::callWithin(stub, method, key, value, 30s);
}

TEST(SyncMode, AWordThatNamesNoModeStopsTheStart) {
  for (const char* word : {"sometimes", "ALWAYS", "1", "", "every sec"}) {
    SCOPED_TRACE(std::string("SYNC '") + word + "'");
    SyncTree sync(word);
    auto server = kvtest::startTavrin(sync.tree);
    EXPECT_EQ(server->wait(kStartLimit), 1) << server->out();
    EXPECT_NE(server->out().find(std::string("| Tavrin | ") + kRefusal), std::string::npos) << server->out();
    EXPECT_EQ(server->out().find(kvtest::kListening), std::string::npos) << server->out();
  }
}

struct ModeCase {
  const char* word;  // null: no SYNC line
  bool syncs;        // the mode syncs at all
  bool beforeReply;  // the changes are synced before their replies
};

TEST(SyncMode, EachModeServesAndSyncsAsItSays) {
  for (const ModeCase& c : {ModeCase{nullptr, false, false}, ModeCase{"no", false, false},
                            ModeCase{"everysec", true, false}, ModeCase{"always", true, true}}) {
    SCOPED_TRACE(std::string("SYNC ") + (c.word != nullptr ? c.word : "missing"));
    SyncTree sync(c.word);
    {
      auto server = kvtest::startTavrin(sync.tree);
      ASSERT_TRUE(kvtest::waitUntilListening(*server, sync.port, kStartLimit)) << server->out();
      EXPECT_EQ(server->out().find("Syncing the store") != std::string::npos, c.syncs) << server->out();
      auto stub = kvtest::makeStub(sync.port);
      EXPECT_EQ(call(*stub, Method::Put, "kept", "one"), "one");
      EXPECT_EQ(call(*stub, Method::Put, "gone", "two"), "two");
      EXPECT_NE(call(*stub, Method::Del, "gone").find("successfully deleted"), std::string::npos);
      if (c.beforeReply) {
        // The start's sync of the directory and, per change, its shard (and
        // the directory for a new one) and metadata.txt.
        EXPECT_EQ(sync.metric("tavrin_store_synced_commits_total"), 3.0);
        EXPECT_EQ(sync.metric("tavrin_store_synced_changes_total"), 3.0);
      } else {
        EXPECT_EQ(sync.metric("tavrin_store_synced_commits_total"), 0.0);
      }
      if (c.syncs) {
        // everysec's thread syncs within about a second; the bound is generous.
        std::optional<double> syncs;
        for (int i = 0; i < 200 && !(syncs = sync.metric("tavrin_store_syncs_total")).value_or(0); ++i) {
          std::this_thread::sleep_for(100ms);
        }
        EXPECT_GT(syncs.value_or(0), 0.0);
      } else {
        EXPECT_EQ(sync.metric("tavrin_store_syncs_total"), 0.0);
      }
      EXPECT_EQ(sync.metric("tavrin_store_refusing_changes"), 0.0);
      EXPECT_EQ(sync.metric("tavrin_store_sync_failures_total"), 0.0);
      server->kill(SIGTERM);
      server->wait(kStartLimit);
    }
    auto again = kvtest::startTavrin(sync.tree);
    ASSERT_TRUE(kvtest::waitUntilListening(*again, sync.port, kStartLimit)) << again->out();
    auto stub = kvtest::makeStub(sync.port);
    EXPECT_EQ(call(*stub, Method::Get, "kept"), "one");
    EXPECT_EQ(call(*stub, Method::Get, "gone"), "key not found");
  }
}

// With SYNC always the workers do not wait with their puts: callers that
// keep many puts in flight on few workers are each answered their own value
// once it is on the disk, updates included, and a refused put at once.
TEST(SyncMode, AlwaysAnswersEveryOneOfManyPutsInFlightWithItsOwnReply) {
  SyncTree sync("always");
  auto server = kvtest::startTavrin(sync.tree);
  ASSERT_TRUE(kvtest::waitUntilListening(*server, sync.port, kStartLimit)) << server->out();
  constexpr int kCallers = 24;
  constexpr int kPutsEach = 10;
  std::vector<std::string> wrong[kCallers];
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      auto stub = kvtest::makeStub(sync.port);
      for (int i = 0; i < kPutsEach; ++i) {
        const std::string key = "k" + std::to_string(c % 8);  // callers share keys: updates among them
        const std::string value = "v" + std::to_string(c) + "-" + std::to_string(i);
        const std::string reply = call(*stub, Method::Put, key, value);
        if (reply != value) wrong[c].push_back(key + "=" + value + " answered \"" + reply + "\"");
      }
      const std::string refused = call(*stub, Method::Put, "bad:key", "v");
      if (refused != "invalid key") wrong[c].push_back("bad:key answered \"" + refused + "\"");
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_TRUE(wrong[c].empty()) << "caller " << c << ": " << wrong[c].front();
  EXPECT_EQ(sync.metric("tavrin_store_synced_changes_total"), double{kCallers * kPutsEach});
  server->kill(SIGTERM);
  server->wait(kStartLimit);

  // Every key's last value stands after a restart: one a caller put last.
  auto again = kvtest::startTavrin(sync.tree);
  ASSERT_TRUE(kvtest::waitUntilListening(*again, sync.port, kStartLimit)) << again->out();
  auto stub = kvtest::makeStub(sync.port);
  for (int k = 0; k < 8; ++k) {
    const std::string value = call(*stub, Method::Get, "k" + std::to_string(k));
    EXPECT_EQ(value.rfind("v", 0), 0u) << "k" << k << " answered " << value;
    EXPECT_NE(value.find("-" + std::to_string(kPutsEach - 1)), std::string::npos)
        << "k" << k << " answered " << value << ", not the last put of any caller";
  }
}

// The start's sync passes over what is no file of the store's under a
// store file's name: serving reports it, as without syncing.
TEST(SyncMode, AFifoUnderAShardNameDoesNotStopTheStart) {
  SyncTree sync("always");
  ASSERT_EQ(::mkfifo((sync.tree.workdir() + "/7.txt").c_str(), 0600), 0);
  auto server = kvtest::startTavrin(sync.tree);
  ASSERT_TRUE(kvtest::waitUntilListening(*server, sync.port, kStartLimit)) << server->out();
  auto stub = kvtest::makeStub(sync.port);
  EXPECT_EQ(call(*stub, Method::Put, "k", "v"), "v");  // shard 17
  EXPECT_EQ(call(*stub, Method::Put, "a", "v"), "write failed for key:a");  // shard 7, the FIFO
  EXPECT_EQ(sync.metric("tavrin_store_refusing_changes"), 0.0);
}

}  // namespace
