// The store tool beside the real Tavrin: one server per data directory, the
// tool refusing a directory a server holds, and a store filled through a
// real server, compacted, then served again with the same answers.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::Method;

constexpr auto kStartLimit = 20s;

std::string call(zelvor::Zelvor::Stub& stub, Method method, const std::string& key, const std::string& value = "") {
  zelvor::Response response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::Status status =
      kvtest::invoke(stub, method, &context, kvtest::makeRequest(key, value, kvtest::typeOf(method)), &response);
  return kvtest::replyOrStatus(status, response);
}

// A Tavrin tree whose server listens on a free port, the cache small enough
// that most gets are answered from disk.
struct ServedTree {
  kvtest::TavrinTree tree;
  int port = kvtest::freePort();
  ServedTree() { tree.writeConfig(kvtest::tavrinConfig(port, 2, 1, 1, "LRU")); }
  std::unique_ptr<kvtest::Process> start() {
    auto server = kvtest::startTavrin(tree);
    EXPECT_TRUE(kvtest::waitUntilListening(*server, port, kStartLimit)) << server->out();
    return server;
  }
};

void stop(std::unique_ptr<kvtest::Process>& server) {
  server->kill(SIGTERM);
  EXPECT_NE(server->wait(10s), -1);
  server.reset();
}

TEST(StoreServer, ASecondServerOnTheSameDirectoryRefusesBeforeItListens) {
  ServedTree served;
  auto first = served.start();
  auto stub = kvtest::makeStub(served.port);
  ASSERT_EQ(call(*stub, Method::Put, "k", "v"), "v");

  const int otherPort = kvtest::freePort();
  served.tree.writeConfig(kvtest::tavrinConfig(otherPort, 2, 1, 1, "LRU"));
  auto second = kvtest::startTavrin(served.tree);
  EXPECT_EQ(second->wait(kStartLimit), 1) << second->out();
  const std::string directory = fs::canonical(served.tree.workdir()).string();
  EXPECT_NE(second->out().find("| Tavrin | another process holds the data directory " + directory),
            std::string::npos)
      << second->out();
  EXPECT_EQ(second->out().find(kvtest::kListening), std::string::npos) << second->out();
  EXPECT_EQ(call(*stub, Method::Get, "k"), "v");  // the first one serves on

  // Once the first has gone, the directory is free again.
  stop(first);
  auto third = kvtest::startTavrin(served.tree);
  EXPECT_TRUE(kvtest::waitUntilListening(*third, otherPort, kStartLimit)) << third->out();
}

TEST(StoreServer, CompactAndLoadRefuseWhileAServerRunsAndChangeNothing) {
  ServedTree served;
  auto server = served.start();
  auto stub = kvtest::makeStub(served.port);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call(*stub, Method::Put, "k" + std::to_string(i % 5), "v"), "v");
  const auto before = kvtest::filesOf(served.tree.workdir());

  const auto compact = kvtest::runStoreTool({"compact", served.tree.workdir()}, served.tree.root());
  EXPECT_EQ(compact.status, 1);
  EXPECT_NE(compact.err.find("another process holds the data directory"), std::string::npos) << compact.err;
  const std::string input = served.tree.root() + "/input.jsonl";
  kvtest::writeFile(input, "{\"key\":\"n\",\"value\":\"v\"}\n");
  const auto load = kvtest::runStoreTool({"load", served.tree.workdir()}, served.tree.root(), input);
  EXPECT_EQ(load.status, 1);
  EXPECT_NE(load.err.find("another process holds the data directory"), std::string::npos) << load.err;
  EXPECT_EQ(kvtest::filesOf(served.tree.workdir()), before);

  // check and dump read only, and need no lock.
  EXPECT_EQ(kvtest::runStoreTool({"check", served.tree.workdir()}, served.tree.root()).status, 0);
  EXPECT_EQ(kvtest::runStoreTool({"dump", served.tree.workdir()}, served.tree.root()).status, 0);
  EXPECT_EQ(call(*stub, Method::Get, "k1"), "v");
}

// A dry run writes nothing, so it needs no lock: beside a running server it
// tells what a compaction would reclaim, changes nothing, and the server
// serves on.
TEST(StoreServer, CompactDryRunWorksBesideARunningServerAndChangesNothing) {
  ServedTree served;
  auto server = kvtest::startCompactingTavrin(served.tree);
  ASSERT_TRUE(kvtest::waitUntilListening(*server, served.port, kStartLimit)) << server->out();
  auto stub = kvtest::makeStub(served.port);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call(*stub, Method::Put, "k" + std::to_string(i % 5), "v"), "v");
  const auto before = kvtest::filesOf(served.tree.workdir());

  const auto dry = kvtest::runStoreTool({"compact", "--dry-run", served.tree.workdir()}, served.tree.root());
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would reclaim "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(" 5 live keys kept, 0 deleted keys"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(kvtest::filesOf(served.tree.workdir()), before);
  EXPECT_EQ(call(*stub, Method::Put, "k1", "after"), "after");
  EXPECT_EQ(call(*stub, Method::Get, "k1"), "after");
  stop(server);
}

// Drops the servers' captured output, which lies in the data directory.
void removeServerOutput(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(".proc-", 0) == 0) fs::remove(entry.path());
  }
}

// A server makes no file before its first put: the empty directory it ran
// in is an empty store. The directory above it holds only that directory,
// no metadata.txt and no shard file: not a store.
TEST(StoreServer, TheEmptyStoreAServerMadeIsAStoreAndTheDirectoryAboveIsNot) {
  ServedTree served;
  auto server = served.start();
  stop(server);
  removeServerOutput(served.tree.workdir());
  const std::string data = served.tree.workdir();
  const std::string above = served.tree.root() + "/a";
  const std::vector<std::string> commands{"check", "dump", "compact", "load"};
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    const auto store = kvtest::runStoreTool({command, data}, served.tree.root());
    EXPECT_EQ(store.status, 0) << store.out << store.err;
    const auto notStore = kvtest::runStoreTool({command, above}, served.tree.root());
    EXPECT_EQ(notStore.status, 1) << notStore.out << notStore.err;
    EXPECT_NE((notStore.out + notStore.err).find(" is not a store: it holds no metadata.txt and no shard file"),
              std::string::npos)
        << notStore.out << notStore.err;
    EXPECT_TRUE(fs::is_directory(data)) << "the store was left where it was";
  }
  EXPECT_NE(kvtest::runStoreTool({"check", data}, served.tree.root()).out.find("metadata.txt: none (an empty store)"),
            std::string::npos);
}

TEST(StoreServer, AStoreFilledThroughAServerAnswersTheSameAfterCompaction) {
  ServedTree served;
  std::mt19937 rng(77);
  std::vector<std::string> keys{"", "\xC3\xA9t\xC3\xA9", std::string(255, 'L'), "two words"};
  for (int i = 0; i < 26; ++i) keys.push_back("key" + std::to_string(i));
  const std::vector<std::string> values{"", "a:b\nc", "\xE2\x82\xAC", std::string(255, 'v'), "plain"};

  std::map<std::string, std::optional<std::string>> last;
  auto server = served.start();
  for (int restart = 0; restart < 3; ++restart) {
    auto stub = kvtest::makeStub(served.port);
    for (int op = 0; op < 150; ++op) {
      const std::string& key = keys[rng() % keys.size()];
      if (rng() % 4 == 0) {
        const std::string reply = call(*stub, Method::Del, key);
        ASSERT_NE(reply.rfind("<status", 0), 0u) << reply;
        if (reply != "key not found") last[key] = std::nullopt;
      } else if (rng() % 3 == 0) {
        call(*stub, Method::Get, key);  // a miss writes the value through again
      } else {
        const std::string value = (std::to_string(op) + values[rng() % values.size()]).substr(0, 255);
        ASSERT_EQ(call(*stub, Method::Put, key, value), value);
        last[key] = value;
      }
    }
    stop(server);
    server = served.start();
  }
  auto stub = kvtest::makeStub(served.port);
  std::map<std::string, std::string> before;
  for (const auto& key : keys) before[key] = call(*stub, Method::Get, key);
  for (const auto& key : keys) {
    EXPECT_EQ(before[key], last.count(key) && last[key] ? *last[key] : "key not found") << "key " << key;
  }
  stop(server);
  // The servers' captured output lies in the data directory, where compact
  // refuses anything that is not the store's.
  removeServerOutput(served.tree.workdir());

  const auto run = kvtest::runStoreTool({"compact", served.tree.workdir()}, served.tree.root());
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::pair<std::string, std::string>> live;
  for (const auto& [key, value] : last) {
    if (value) live.emplace_back(key, *value);
  }
  kvtest::ScratchDir reference;
  kvtest::storeOnce(reference.path(), live);
  EXPECT_EQ(kvtest::filesOf(served.tree.workdir()), kvtest::filesOf(reference.path()));

  server = served.start();
  stub = kvtest::makeStub(served.port);
  for (const auto& key : keys) EXPECT_EQ(call(*stub, Method::Get, key), before[key]) << "key " << key;
  stop(server);
}

}  // namespace
