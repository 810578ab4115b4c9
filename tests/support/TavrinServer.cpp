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

}  // namespace kvtest
