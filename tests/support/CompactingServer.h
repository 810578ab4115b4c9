// A real Tavrin in a scratch tree of its own, on a free port, that compacts
// on SIGUSR1: started, stopped and restarted over one data directory, so
// that a test can change the store's files between runs and look at them
// with the store tool.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StoreTool.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"

namespace kvtest {

class CompactingServer {
 public:
  explicit CompactingServer(int cacheSize) : port_(freePort()) {
    tree_.writeConfig(tavrinConfig(port_, cacheSize, 1, 2, "LRU"));
  }
  virtual ~CompactingServer() { stop(); }
  CompactingServer(const CompactingServer&) = delete;
  CompactingServer& operator=(const CompactingServer&) = delete;

  void start() {
    using namespace std::chrono_literals;
    server_ = startCompactingTavrin(tree_);
    ASSERT_TRUE(waitUntilListening(*server_, port_, 20s)) << server_->out() << server_->err();
    stub_ = makeStub(port_);
  }
  void stop() {
    using namespace std::chrono_literals;
    if (!server_) return;
    server_->kill(SIGTERM);
    EXPECT_NE(server_->wait(10s), -1);
    server_.reset();
  }
  std::string get(const std::string& key) { return callWithin(*stub_, Method::Get, key, "", kCallLimit); }
  std::string put(const std::string& key, const std::string& value) {
    return callWithin(*stub_, Method::Put, key, value, kCallLimit);
  }
  std::string out() const { return server_ ? server_->out() : ""; }
  std::string file(const std::string& name) const { return tree_.workdir() + "/" + name; }

  // SIGUSR1, then the run's end line; true when the compaction is done.
  bool compact() {
    using namespace std::chrono_literals;
    const std::string before = server_->out();
    const size_t ended = count(before, kDone) + count(before, kFailed);
    server_->kill(SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && server_->running()) {
      const std::string out = server_->out();
      if (count(out, kDone) + count(out, kFailed) > ended) return count(out, kDone) > count(before, kDone);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no end of the compaction in " << server_->out();
    return false;
  }

  // The store tool over the data directory: `args` with the directory last.
  ToolRun tool(std::vector<std::string> args) {
    args.push_back(tree_.workdir());
    return runStoreTool(args, tree_.root());
  }

 private:
  static constexpr std::chrono::seconds kCallLimit{30};
  static constexpr const char* kDone = "| Compaction | compaction done: ";
  static constexpr const char* kFailed = "| Compaction | compaction failed, the old store serves on: ";

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TavrinTree tree_;
  int port_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<zelvor::Zelvor::Stub> stub_;
};

}  // namespace kvtest
