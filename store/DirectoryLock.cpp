#include "store/DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// The directory's absolute name for messages; `path` itself when it cannot
// be resolved.
std::string absoluteName(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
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
