// Running the real tavrin-store binary: with an input file on its standard
// input, test-only environment variables, and a bound on its run time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

// How one run of the tool ended.
struct ToolRun {
  int status;       // exit status; 128 + signal when killed; -1 on time-out
  std::string out;  // standard output
  std::string err;  // standard error
};

// Another user for the tool to run as (the test must be root): its user and
// group, no supplementary groups, and the copy of the tool it runs
// (copyForAnotherUser: the user may not reach the build tree); empty: the
// build's own.
struct RunAs {
  uid_t uid;
  gid_t gid;
  std::string binary = "";
};

// A started run of the tool; the destructor kills (by PID) and reaps a run
// still going.
class StoreTool {
 public:
  // Starts the tool with `args`, standard input from `inputPath` (empty:
  // /dev/null), `env` added to the environment; output goes to files beside
  // `scratch`, a directory the test owns.
  StoreTool(const std::vector<std::string>& args, const std::string& scratch, const std::string& inputPath = "",
            const std::map<std::string, std::string>& env = {}, const RunAs* as = nullptr);
  ~StoreTool();
  StoreTool(const StoreTool&) = delete;
  StoreTool& operator=(const StoreTool&) = delete;

  pid_t pid() const { return pid_; }
  void kill(int signal);
  // Waits up to `limit` for the end of the run.
  ToolRun wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string outPath_;
  std::string errPath_;
};

// Runs the tool to its end (up to 60 s).
ToolRun runStoreTool(const std::vector<std::string>& args, const std::string& scratch,
                     const std::string& inputPath = "", const std::map<std::string, std::string>& env = {},
                     const RunAs* as = nullptr);

}  // namespace kvtest
