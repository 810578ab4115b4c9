// Helpers shared by the tests: scratch directory trees, files, the working
// directory, child processes and captured standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kvtest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative, with the directories on the way created.
  std::string make(const std::string& relative) const;

 private:
  std::string path_;
};

// Switches the working directory for the life of the object.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& path);
  ~WorkingDir();

 private:
  std::string previous_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);
bool fileExists(const std::string& path);

// What may stand where the store expects one of its regular files: every
// one of them is a real fault an operator's directory can hold.
enum class Stand {
  Directory,    // a directory of that name
  Fifo,         // a named pipe: an open for reading waits for a writer
  DevNullLink,  // a symbolic link to /dev/null: takes writes, reads empty
  LinkLoop,     // a symbolic link to itself: open fails with ELOOP
};
// "a directory", "a FIFO", ... for failure messages.
const char* describe(Stand stand);
// Puts `stand` at `path`, which must not exist.
void makeStand(const std::string& path, Stand stand);

// Every Stand, each with the reason the store gives when it finds one where
// a file of its own should be (as the system words it, or "not a regular
// file").
struct StandCase {
  Stand stand;
  const char* reason;
};
const std::vector<StandCase>& everyStand();

// Everything written to std::cout between construction and text().
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  std::string text();

 private:
  std::streambuf* previous_;
  struct Buffer;
  Buffer* buffer_;
};

// A child process with its standard output and error in files. The
// destructor kills a child still running (by its PID) and reaps it.
class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the exit; the exit status, or -1 on time-out, or
  // 128 + signal when killed by a signal.
  int wait(std::chrono::milliseconds limit);
  bool running();
  void kill(int signal);
  std::string out() const;
  std::string err() const;
  // Waits until standard output holds `text`; false on time-out or exit.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string outPath_;
  std::string errPath_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace kvtest
