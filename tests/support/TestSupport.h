// Helpers shared by the tests: scratch directory trees, files, the working
// directory, child processes and captured standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

// True when `reply` is a cache put's answer for a stored `value` (added or
// updated), as opposed to a refusal or a failed write.
inline bool isStoredReply(const std::string& reply, const std::string& value) {
  return reply == "successfully added" + value || reply == "update successfully!!:value" + value;
}

// Switches the working directory for the life of the object.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& path);
  ~WorkingDir();

 private:
  std::string previous_;
};

// Puts a directory where the file at `path` was, and the file back when the
// object goes: a store file that cannot be read or written for a while.
class DirectoryInPlace {
 public:
  explicit DirectoryInPlace(std::string path);
  ~DirectoryInPlace();
  DirectoryInPlace(const DirectoryInPlace&) = delete;
  DirectoryInPlace& operator=(const DirectoryInPlace&) = delete;

 private:
  std::string path_;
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

// Runs in a forked child just before it executes its program, to set its
// limits or its identity: system calls only, since the child of a process
// with threads may not take locks that another thread held.
using ChildSetup = std::function<void()>;

// A child process with its standard output and error in files. The
// destructor kills a child still running (by its PID) and reaps it.
class Process {
 public:
  // The output files go into `outputDir`, or into `workdir` when it is empty.
  Process(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir,
          const ChildSetup& setup = {}, const std::string& outputDir = "");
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

// Sets an environment variable for the processes started during the life of
// the object.
class EnvironmentFor {
 public:
  EnvironmentFor(const char* name, const std::string& value);
  ~EnvironmentFor();
  EnvironmentFor(const EnvironmentFor&) = delete;
  EnvironmentFor& operator=(const EnvironmentFor&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// In a build with AddressSanitizer, makes the processes started while the
// result lives free memory at once: a sanitized program holds freed memory
// back in quarantine, which would grow its resident memory whatever it does.
// Null in other builds.
std::unique_ptr<EnvironmentFor> childrenFreeAtOnce();

// In a build with AddressSanitizer, makes the processes started while the
// result lives record each allocation's stack by the unwind tables rather
// than by frame pointers. The system's libraries are built without frame
// pointers, so that a walk through them reads whatever the stack holds and
// yields a stack never seen before on nearly every connection; the
// sanitizer keeps every stack it records for good, and its resident memory
// grows with the count of connections, whatever the program holds. The
// exact walk is slower but finds only the program's real call paths.
// Null in other builds.
std::unique_ptr<EnvironmentFor> childrenRecordExactStacks();

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace kvtest
