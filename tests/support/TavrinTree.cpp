/*
 * Writes the configuration and makes the directories that one server needs, all inside a scratch
 * directory.
 */
#include "TavrinTree.h"

#include <filesystem>

namespace kvtest {

std::string tavrinConfig(int port, int cacheSize, int queues, int threads, const std::string& policy) {
  return "LISTENING_PORT " + std::to_string(port) + "\nCACHE_SIZE " + std::to_string(cacheSize) +
         "\nCOMPLETION_QUEUE " + std::to_string(queues) + "\nTHREAD_POOL_SIZE " + std::to_string(threads) +
         "\nCACHE_REPLACEMENT_TYPE " + policy + "\n";
}

// dir_ has made the root by now; this one call adds both a and a/b.
TavrinTree::TavrinTree() { std::filesystem::create_directories(workdir()); }

void TavrinTree::writeConfig(const std::string& text) const { writeFile(root() + "/Tavrin.conf", text); }

}  // namespace kvtest
