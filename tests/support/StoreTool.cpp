/*
 * Forks a child that runs the store program, with standard input from a file and both output
 * streams sent to files, and collects its end by polling. The constructor returns once the child
 * is forked, so a failure inside the child shows only in the status that wait() reports. wait()
 * reaps the child, and reaped_ then keeps kill() and the destructor from signalling a process ID
 * the kernel may have given to another process.
 */
#include "StoreTool.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace kvtest {

StoreTool::StoreTool(const std::vector<std::string>& args, const std::string& scratch, const std::string& inputPath,
                     const std::map<std::string, std::string>& env, const RunAs* as) {
  static int counter = 0;
  const std::string stem = scratch + "/.tool-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";
  const std::string input = inputPath.empty() ? "/dev/null" : inputPath;
  const std::string program = as != nullptr && !as->binary.empty() ? as->binary : TAVRIN_STORE_BIN;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = ::open(input.c_str(), O_RDONLY);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 127 also stands for a failed execv, while 126 below means that the change of user failed.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Set after the fork, so the test's own environment stays as it was.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // The output files are open already: the user needs no access to them.
    if (as != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) {
      ::_exit(126);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

StoreTool::~StoreTool() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

void StoreTool::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

ToolRun StoreTool::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // An exit status of 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // The run is left going and unreaped here, so wait() can be called again; the output is what
    // has been written so far.
    if (std::chrono::steady_clock::now() >= deadline) return {-1, readFile(outPath_), readFile(errPath_)};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {status_, readFile(outPath_), readFile(errPath_)};
}

ToolRun runStoreTool(const std::vector<std::string>& args, const std::string& scratch, const std::string& inputPath,
                     const std::map<std::string, std::string>& env, const RunAs* as) {
  StoreTool tool(args, scratch, inputPath, env, as);
  return tool.wait();
}

}  // namespace kvtest
