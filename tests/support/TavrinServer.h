// Starting the real Tavrin binary in a TavrinTree and waiting until it
// listens.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinTree.h"
#include "TestSupport.h"

namespace kvtest {

// What Tavrin logs, followed by its address, once it listens.
inline constexpr const char* kListening = " Server listening on ";

// kListening followed by "localhost:<port>".
std::string listeningLine(int port);

// Tavrin started with `args` in the tree's working directory; it reads the
// tree's Tavrin.conf as it is at this moment. `setup` runs in the child
// before the program starts.
std::unique_ptr<Process> startTavrin(const TavrinTree& tree, const std::vector<std::string>& args = {},
                                     const ChildSetup& setup = {});

// The same, its output kept beside the tree's configuration rather than in
// the data directory: for a server that compacts its store, which swaps the
// data directory whole and refuses to while it holds files of others.
std::unique_ptr<Process> startCompactingTavrin(const TavrinTree& tree, const ChildSetup& setup = {});

// Waits up to `limit` until `server` has logged listeningLine(port); false
// on time-out or when it exited first.
bool waitUntilListening(Process& server, int port, std::chrono::milliseconds limit);

// A Tavrin in a tree of its own on a free port, with `queues` x `threads`,
// a cache of 4 and the LRU policy: the server, or `binary` when given (a
// build of it for one test), with `setup` run in its process before the
// program starts.
class ServerOnFreePort {
 public:
  ServerOnFreePort(int queues, int threads, const std::string& binary = "", const ChildSetup& setup = {});
  // Whether it listens and its workers run within `limit`; the output so
  // far when not.
  ::testing::AssertionResult ready(std::chrono::milliseconds limit = std::chrono::seconds(30));
  int port() const { return port_; }
  Process& process() { return *process_; }

 private:
  TavrinTree tree_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace kvtest
