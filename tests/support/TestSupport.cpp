/*
 * Gives tests their surroundings and takes them away again: most classes here change something in
 * the constructor (a directory, the working directory, std::cout, an environment variable) and put
 * it back in the destructor, so nested objects of one kind must end in reverse order. Process
 * forks and executes a program with its output in files; running(), waitForOutput() and the
 * destructor all go through wait(), which reaps the child and keeps its status. freePort() looks
 * for a port that a server can bind shortly afterwards.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kvtest {

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "kvtest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests may leave read-only or odd entries behind; give write access back first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // The iterator enters a directory only on the next increment, so the access given here comes
    // in time for it. Links are passed over because changing permissions follows them and would
    // reach a directory outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

// The last part of `relative` is left for the caller to make: "a/b/c" creates a/b and returns the
// path of c.
std::string ScratchDir::make(const std::string& relative) const {
  fs::path full = fs::path(path_) / relative;
  fs::create_directories(full.parent_path());
  return full.string();
}

WorkingDir::WorkingDir(const std::string& path) : previous_(fs::current_path().string()) {
  fs::current_path(path);
}

WorkingDir::~WorkingDir() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

DirectoryInPlace::DirectoryInPlace(std::string path) : path_(std::move(path)) {
  if (fs::exists(path_)) fs::rename(path_, path_ + ".aside");
  fs::create_directory(path_);
}

DirectoryInPlace::~DirectoryInPlace() {
  // Removes only an empty directory, so whatever was put into it must be gone by now. It has to go
  // first, since a file cannot be renamed over a directory.
  fs::remove(path_);
  if (fs::exists(path_ + ".aside")) fs::rename(path_ + ".aside", path_);
}

const char* describe(Stand stand) {
  switch (stand) {
    case Stand::Directory: return "a directory";
    case Stand::Fifo: return "a FIFO";
    case Stand::DevNullLink: return "a link to /dev/null";
    case Stand::LinkLoop: return "a link to itself";
  }
  return "?";
}

void makeStand(const std::string& path, Stand stand) {
  switch (stand) {
    case Stand::Directory:
      fs::create_directory(path);
      return;
    case Stand::Fifo:
      if (::mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo " + path + " failed");
      return;
    case Stand::DevNullLink:
      fs::create_symlink("/dev/null", path);
      return;
    case Stand::LinkLoop:
      // The target is the bare file name, which is looked up in the link's own directory, so the
      // link meets itself wherever `path` lies.
      fs::create_symlink(fs::path(path).filename(), path);
      return;
  }
}

const std::vector<StandCase>& everyStand() {
  static const std::vector<StandCase> cases = {
      {Stand::Directory, "Is a directory"},
      {Stand::Fifo, "not a regular file"},
      {Stand::DevNullLink, "not a regular file"},
      {Stand::LinkLoop, "Too many levels of symbolic links"},
  };
  return cases;
}

// A file that cannot be opened reads as an empty string, so output can be polled before the child
// has created its file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a link that dangles or points to itself counts as
  // existing.
  return fs::exists(fs::symlink_status(path, ignored));
}

struct CaptureStdout::Buffer {
  std::stringbuf buf;
};

CaptureStdout::CaptureStdout() : buffer_(new Buffer) { previous_ = std::cout.rdbuf(&buffer_->buf); }

CaptureStdout::~CaptureStdout() {
  // Put back before the buffer is deleted, or std::cout would go on writing into freed memory.
  std::cout.rdbuf(previous_);
  delete buffer_;
}

std::string CaptureStdout::text() { return buffer_->buf.str(); }

Process::Process(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir,
                 const ChildSetup& setup, const std::string& outputDir) {
  static int counter = 0;
  std::string stem = (outputDir.empty() ? workdir : outputDir) + "/.proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Opened before the chdir, so a relative output directory means the same place here as for
    // out() and err() in the parent. A relative `binary`, however, is looked up after the chdir,
    // from `workdir`.
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(workdir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (setup) setup();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

// The child is polled before the deadline is checked, so a limit of 0 still looks once. Once it is
// reaped, later calls return the kept status at once.
int Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// -1 can only mean a time-out, as exit statuses are never negative. A child found ended is reaped
// by this call, and its status stays available from wait().
bool Process::running() { return wait(std::chrono::milliseconds(0)) == -1; }

void Process::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    // Reads the output once more, because the child may have written the text between the look
    // above and its exit.
    if (!running()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

EnvironmentFor::EnvironmentFor(const char* name, const std::string& value) : name_(name) {
  // Left empty when the variable was not set, so that the destructor can tell this from an empty
  // value and unset it again.
  if (const char* old = std::getenv(name)) previous_ = old;
  ::setenv(name, value.c_str(), 1);
}

EnvironmentFor::~EnvironmentFor() {
  if (previous_) {
    ::setenv(name_, previous_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace {

// ASAN_OPTIONS as given, followed by `options`, for the processes started
// while the result lives; null in a build without AddressSanitizer.
std::unique_ptr<EnvironmentFor> childrenWithAddressSanitizerOptions(const std::string& options) {
  if (!kAddressSanitizer) return nullptr;
  const char* given = std::getenv("ASAN_OPTIONS");
  // The new options go last because a later setting overrides an earlier one: "a=1" given becomes
  // "a=1:" followed by `options`.
  return std::make_unique<EnvironmentFor>("ASAN_OPTIONS", std::string(given ? given : "") + ":" + options);
}

}  // namespace

std::unique_ptr<EnvironmentFor> childrenFreeAtOnce() {
  return childrenWithAddressSanitizerOptions("quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
}

std::unique_ptr<EnvironmentFor> childrenRecordExactStacks() {
  return childrenWithAddressSanitizerOptions("fast_unwind_on_malloc=0");
}

namespace {

// The low end of the range the kernel draws the local ports of outgoing
// connections from (32768 unless the machine says otherwise).
int ephemeralPortsFrom() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 32768;
}

bool bindsOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without a socket the port counts as taken, and freePort() tries another.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

// A port below the kernel's range for outgoing connections, drawn at
// random: one from that range (port 0) can be taken by any connection made
// between this check and the server's bind, as a loaded machine running
// many tests at once showed ("Address already in use").
int freePort() {
  // With the range starting at 32768, ports are drawn from 20767 to 32767. Ports below 1024 are
  // left out, as binding them usually takes privileges.
  const int high = ephemeralPortsFrom() - 1;
  const int low = std::max(1024, high - 12000);
  // A range starting at 1500 leaves only 1024 to 1499, too few to draw from, so the kernel picks
  // the port below.
  if (high - low >= 1000) {
    // One generator for each thread needs no lock, and its random seed lets test processes running
    // side by side draw different ports.
    thread_local std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = pick(draw);
      if (bindsOnLoopback(port)) return port;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace kvtest
