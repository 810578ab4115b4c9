// tavrin-store's dump and check beside a real Tavrin that serves, is
// written to and compacts its store over and over: each run sees one
// version of the store, so a sound store is never called damaged, a dump
// never reports success with keys missing, and a dump loads back to a
// store that answers what the server answered for every key it left alone.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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

std::string call(zelvor::Zelvor::Stub& stub, Method method, const std::string& key, const std::string& value = "") {
  return kvtest::callWithin(stub, method, key, value, 30s);
}

// Puts and deletes on keys of their own until stopped (or a bound is
// reached), while the test reads the store beside them.
class Churn {
 public:
  explicit Churn(int port) : stub_(kvtest::makeStub(port)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Churn() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t calls() const { return calls_; }

 private:
  void run() {
    for (size_t i = 0; i < 200000 && !stopping_; ++i) {
      const std::string key = "churn" + std::to_string(i % 500);
      if (i % 7 == 0) {
        call(*stub_, Method::Del, key);
      } else {
        call(*stub_, Method::Put, key, "churned value " + std::to_string(i));
      }
      ++calls_;
    }
  }
  std::unique_ptr<zelvor::Zelvor::Stub> stub_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> calls_{0};
  std::thread thread_;
};

// SIGUSR1 to the server every few milliseconds until stopped: a
// compaction runs whenever the last one has ended.
class Compactions {
 public:
  explicit Compactions(kvtest::Process& server) : server_(server) {
    thread_ = std::thread([this] {
      for (int i = 0; i < 20000 && !stopping_; ++i) {
        server_.kill(SIGUSR1);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Compactions() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  kvtest::Process& server_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The pairs of a dump's output, by key.
std::map<std::string, std::string> pairsOf(const std::string& dump) {
  std::map<std::string, std::string> pairs;
  size_t start = 0;
  for (size_t end; (end = dump.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto pair = nlohmann::json::parse(dump.substr(start, end - start), nullptr, false);
    if (pair.is_object() && pair.contains("key") && pair.contains("value")) pairs[pair["key"]] = pair["value"];
  }
  return pairs;
}

// The keys of `stable` whose value `pairs` does not hold, for a message.
std::string missingOrWrong(const std::map<std::string, std::string>& stable,
                           const std::map<std::string, std::string>& pairs) {
  size_t wrong = 0;
  std::string first;
  for (const auto& [key, value] : stable) {
    auto it = pairs.find(key);
    if (it != pairs.end() && it->second == value) continue;
    if (wrong++ == 0) first = key + (it == pairs.end() ? " missing" : " holds \"" + it->second + "\"");
  }
  return wrong == 0 ? "" : std::to_string(wrong) + " keys missing or wrong, the first: " + first;
}

TEST(StoreBackup, DumpAndCheckWhileTheServerIsWrittenAndCompactsSeeOneVersion) {
  kvtest::TavrinTree tree;
  const int port = kvtest::freePort();
  tree.writeConfig(kvtest::tavrinConfig(port, 16, 2, 4, "LRU"));
  // Keys that nothing changes while the tool runs, each written twice so
  // that every compaction has history to drop; enough of them that a run
  // of the tool and a compaction take long enough to overlap often.
  std::map<std::string, std::string> stable;
  for (int version = 0; version < 2; ++version) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int k = 0; k < 40000; ++k) {
      const std::string key = "stable" + std::to_string(k);
      pairs.emplace_back(key, "value of " + key + ", version " + std::to_string(version));
      stable[key] = pairs.back().second;
    }
    kvtest::storeOnce(tree.workdir(), pairs);
  }
  auto server = kvtest::startCompactingTavrin(tree);
  ASSERT_TRUE(kvtest::waitUntilListening(*server, port, kStartLimit)) << server->out() << server->err();

  Churn churn(port);
  Compactions compactions(*server);
  constexpr int kRuns = 12;
  std::string lastDump;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto check = kvtest::runStoreTool({"check", tree.workdir()}, tree.root());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    for (const bool skipDamaged : {false, true}) {
      std::vector<std::string> args = {"dump", tree.workdir()};
      if (skipDamaged) args.push_back("--skip-damaged");
      const auto dump = kvtest::runStoreTool(args, tree.root());
      EXPECT_EQ(dump.status, 0) << dump.err;
      // Success or not, a dump that says it succeeded holds every pair.
      if (dump.status == 0) {
        EXPECT_EQ(missingOrWrong(stable, pairsOf(dump.out)), "") << dump.err;
      }
      lastDump = dump.out;
    }
  }
  compactions.stop();
  churn.stop();
  const std::string out = server->out();
  server->kill(SIGTERM);
  EXPECT_NE(server->wait(10s), -1);
  server.reset();
  EXPECT_GT(churn.calls(), 0u);
  size_t compacted = 0;
  for (size_t at = out.find("| Compaction | compaction done: "); at != std::string::npos;
       at = out.find("| Compaction | compaction done: ", at + 1)) {
    ++compacted;
  }
  EXPECT_GT(compacted, 0u) << out;
  std::printf("%d checks and %d dumps beside %zu calls and %zu compactions\n", kRuns, 2 * kRuns, churn.calls(),
              compacted);

  // The last dump, loaded into an empty directory, answers as the server did.
  kvtest::ScratchDir scratch;
  const std::string input = scratch.path() + "/dump.jsonl";
  kvtest::writeFile(input, lastDump);
  const std::string restored = scratch.path() + "/restored";
  const auto load = kvtest::runStoreTool({"load", restored}, scratch.path(), input);
  ASSERT_EQ(load.status, 0) << load.out << load.err;
  const auto again = kvtest::runStoreTool({"dump", restored}, scratch.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(missingOrWrong(stable, pairsOf(again.out)), "");
}

}  // namespace
