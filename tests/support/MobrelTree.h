// A scratch tree for one Mobrel: its command file at root/Mobrel.conf and its
// working directory at root/run.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace kvtest {

// How one run of Mobrel ended.
struct MobrelRun {
  int status;       // exit status, as Process::wait gives it
  std::string out;  // everything it wrote to standard output
};

// A fresh root with root/run made; removed with everything in it when the
// object goes.
class MobrelTree {
 public:
  MobrelTree();
  std::string workdir() const { return dir_.path() + "/run"; }
  // Writes `text` as root/Mobrel.conf, replacing what was there.
  void writeCommands(const std::string& text) const;
  // Runs Mobrel with `args` in the working directory and waits up to 30 s
  // for its exit.
  MobrelRun run(const std::vector<std::string>& args = {}) const;

 private:
  ScratchDir dir_;
};

}  // namespace kvtest
