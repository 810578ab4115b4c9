#include "store/directory/DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "store/directory/StagedSwap.h"
#include "store/directory/StagingMark.h"
#include "store/directory/WorkingDirectory.h"

namespace {

// The directory's physical name; `path` itself when it cannot be resolved.
std::string physicalName(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The directory's absolute name for messages: for the working directory
// the name it was entered by (see WorkingDirectory.h), for another its
// physical name; `path` itself when it cannot be resolved.
std::string absoluteName(const std::string& path) {
  if (path == ".") return workingDirectoryName();
  return physicalName(path);
}

// The data directory whose store `fd` is, when `fd` is the other side of a
// swap (StagedSwap.h): marked and named ".<name>.<suffix>" beside it, the
// old store swapped out or the new one being staged. A process that stood
// in the data directory before a compaction or load swapped it stands in
// the old store afterwards, though its shell still shows the data
// directory's name.
std::optional<std::string> swapSideOf(int fd, const std::string& physical) {
  if (!hasStagingMark(fd)) return std::nullopt;
  const size_t slash = physical.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string base = physical.substr(slash + 1);
  for (const char* suffix : {kCompactingSuffix, kLoadingSuffix}) {
    const std::string tail = std::string(".") + suffix;
    if (base.size() > tail.size() + 1 && base[0] == '.' &&
        base.compare(base.size() - tail.size(), tail.size(), tail) == 0) {
      return physical.substr(0, slash + 1) + base.substr(1, base.size() - tail.size() - 1);
    }
  }
  return std::nullopt;
}

}  // namespace

DirectoryLock::DirectoryLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = "cannot open the data directory " + absoluteName(path) + ": " + std::strerror(errno);
    return;
  }
  // A directory removed while a process stood in it (a shell in a data
  // directory that a compaction swapped out) opens as "." still, but a
  // server there would serve an empty store and write nothing that lasts.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
    ::close(fd);
    error_ = "the data directory " + absoluteName(path) + " has been removed; enter it again by its name";
    return;
  }
  if (path == ".") {
    const std::string physical = physicalName(path);
    if (std::optional<std::string> data = swapSideOf(fd, physical)) {
      ::close(fd);
      error_ = "this process stands in " + physical +
               ", a store that a compaction or a load swaps with the data directory " + *data +
               "; enter the data directory again by its name";
      return;
    }
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int cause = errno;
    ::close(fd);
    error_ = cause == EWOULDBLOCK
                 ? "another process holds the data directory " + absoluteName(path)
                 : "cannot lock the data directory " + absoluteName(path) + ": " + std::strerror(cause);
    return;
  }
  fd_ = fd;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

void DirectoryLock::swap(DirectoryLock& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(error_, other.error_);
}
