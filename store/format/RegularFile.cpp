/*
 * Opens store files relative to a directory descriptor and keeps the descriptor only when fstat
 * shows a regular file. Both openers pass what openat gave to adopt(), which takes ownership or
 * records the failure through fail(), so a failed open still returns an object that can be asked
 * why. The free functions work on bare descriptors or names and leave errno for the caller.
 */
#include "store/format/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

RegularFile RegularFile::openForReading(const std::string& path) { return openForReading(AT_FDCWD, path); }

RegularFile RegularFile::openForAppending(const std::string& path) { return openForAppending(AT_FDCWD, path); }

RegularFile RegularFile::openForReading(int dirFd, const std::string& path) {
  RegularFile file;
  const int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Only ENOENT counts as missing; any other error, such as EACCES, ends as Failed in adopt(). A
  // dangling link lands here too, and isDanglingLink() tells it apart.
  if (fd < 0 && errno == ENOENT) {
    file.state_ = State::Missing;
    file.error_ = std::strerror(ENOENT);
    file.errorNumber_ = ENOENT;
    return file;
  }
  file.adopt(fd);
  return file;
}

RegularFile RegularFile::openForAppending(int dirFd, const std::string& path) {
  RegularFile file;
  constexpr int kFlags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dirFd, path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL: only a file this call makes counts as created, so that undoing
    // a failed first write may remove it.
    fd = ::openat(dirFd, path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    file.created_ = fd >= 0;
    // Another thread's append made it in between: append to theirs.
    if (fd < 0 && errno == EEXIST) fd = ::openat(dirFd, path.c_str(), kFlags);
  }
  file.adopt(fd);
  return file;
}

// The source's descriptor becomes -1, so that only one of the two destructors closes it.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      state_(other.state_),
      created_(other.created_),
      length_(other.length_),
      error_(std::move(other.error_)) {}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RegularFile::fail(int error) {
  state_ = State::Failed;
  errorNumber_ = error;
  error_ = error == kNotARegularFile ? "not a regular file" : std::strerror(error);
}

void RegularFile::adopt(int fd) {
  if (fd < 0) {
    fail(errno);
    return;
  }
  fd_ = fd;
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    // errno is read here, before the close below can change it.
    fail(errno);
  } else if (S_ISDIR(st.st_mode)) {
    fail(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    fail(kNotARegularFile);
  } else {
    state_ = State::Open;
    length_ = st.st_size;
    return;
  }
  ::close(fd_);
  fd_ = -1;
}

bool RegularFile::close() {
  // fd_ is cleared first, so that the destructor cannot close a number that may by then belong to
  // another file. A second call returns false.
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 && ::close(fd) == 0;
}

bool isDanglingLink(const std::string& path) { return isDanglingLink(AT_FDCWD, path); }

// The name itself must be a link, and following it must give ENOENT: a loop of links gives ELOOP
// and answers false.
bool isDanglingLink(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
         ::fstatat(dirFd, name.c_str(), &st, 0) != 0 && errno == ENOENT;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<size_t> readAt(int fd, char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The end of the file: asking for 100 bytes at offset 40 of a 90-byte file returns 50.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool cutTo(int fd, off_t length) { return ::ftruncate(fd, length) == 0; }

bool cutTo(int dirFd, const std::string& name, off_t length) {
  // truncate() has no form relative to a directory's descriptor; the
  // descriptor's own name in /proc stands for the directory.
  const std::string path = dirFd == AT_FDCWD ? name : "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
  return ::truncate(path.c_str(), length) == 0;
}

bool syncFile(int fd) { return ::fsync(fd) == 0; }
