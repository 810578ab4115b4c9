/*
 * Runs the Mobrel binary in a scratch tree: the constructor makes the directory that run() starts
 * it in, and writeCommands() puts the command file one level above.
 */
#include "MobrelTree.h"

#include <chrono>
#include <filesystem>

namespace kvtest {

MobrelTree::MobrelTree() { std::filesystem::create_directories(workdir()); }

void MobrelTree::writeCommands(const std::string& text) const { writeFile(dir_.path() + "/Mobrel.conf", text); }

MobrelRun MobrelTree::run(const std::vector<std::string>& args) const {
  Process client(MOBREL_BIN, args, workdir());
  int status = client.wait(std::chrono::seconds(30));
  return {status, client.out()};
}

}  // namespace kvtest
