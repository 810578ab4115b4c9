/*
 * Starts the server in a scratch tree and tells from its standard output when it is up. The
 * configuration has to be written before the process starts, as the ServerOnFreePort constructor
 * does; ready() then waits for the listening line and after it for the line about the worker
 * threads.
 */
#include "TavrinServer.h"

namespace kvtest {

std::string listeningLine(int port) { return kListening + std::string("localhost:") + std::to_string(port); }

std::unique_ptr<Process> startTavrin(const TavrinTree& tree, const std::vector<std::string>& args,
                                     const ChildSetup& setup) {
  return std::make_unique<Process>(TAVRIN_BIN, args, tree.workdir(), setup);
}

std::unique_ptr<Process> startCompactingTavrin(const TavrinTree& tree, const ChildSetup& setup) {
  return std::make_unique<Process>(TAVRIN_BIN, std::vector<std::string>{}, tree.workdir(), setup, tree.root());
}

bool waitUntilListening(Process& server, int port, std::chrono::milliseconds limit) {
  return server.waitForOutput(listeningLine(port), limit);
}

ServerOnFreePort::ServerOnFreePort(int queues, int threads, const std::string& binary, const ChildSetup& setup)
    : port_(freePort()) {
  tree_.writeConfig(tavrinConfig(port_, /*cacheSize=*/4, queues, threads, "LRU"));
  // process_ is the last member and so is destroyed first: the server is killed before tree_
  // removes its directory.
  process_ = std::make_unique<Process>(binary.empty() ? TAVRIN_BIN : binary, std::vector<std::string>{},
                                       tree_.workdir(), setup);
}

::testing::AssertionResult ServerOnFreePort::ready(std::chrono::milliseconds limit) {
  // Both waits get the full limit, so with 30 s this can take up to 60 s.
  if (!waitUntilListening(*process_, port_, limit) || !process_->waitForOutput(" working async threads spawned", limit)) {
    return ::testing::AssertionFailure() << "did not start; stdout:\n" << process_->out() << process_->err();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kvtest
