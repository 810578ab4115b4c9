/*
 * Opens files for the store and refuses whatever is not a regular file, reporting failure through
 * the object's state and error text. Both open functions hand their descriptor to adopt(), which
 * checks the opened file itself and records its length at that moment. A RegularFile owns its
 * descriptor until close() or destruction. writeAll() and isDanglingLink() stand apart and work on
 * a bare descriptor or path.
 */
#include "store/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

RegularFile RegularFile::openForReading(const std::string& path) {
  RegularFile file;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; adopt() then refuses the
  // FIFO by its type.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    file.state_ = State::Missing;
    file.error_ = std::strerror(ENOENT);
    return file;
  }
  file.adopt(fd);
  return file;
}

RegularFile RegularFile::openForAppending(const std::string& path) {
  RegularFile file;
  constexpr int kFlags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL: only a file this call makes counts as created, so that undoing
    // a failed first write may remove it.
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    file.created_ = fd >= 0;
    // Another thread's append made it in between: append to theirs.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  }
  file.adopt(fd);
  return file;
}

// The source's descriptor becomes -1, so only one of the two objects closes it.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      state_(other.state_),
      created_(other.created_),
      length_(other.length_),
      error_(std::move(other.error_)) {}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RegularFile::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
}

void RegularFile::adopt(int fd) {
  if (fd < 0) {
    fail(std::strerror(errno));
    return;
  }
  fd_ = fd;
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    fail(std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    fail(std::strerror(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    fail("not a regular file");
  } else {
    state_ = State::Open;
    length_ = st.st_size;
    return;
  }
  ::close(fd_);
  fd_ = -1;
}

bool RegularFile::close() {
  // fd_ is cleared before closing, so the destructor cannot close the same number again after
  // another thread's open has reused it.
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 && ::close(fd) == 0;
}

bool isDanglingLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as failure, since retrying it could loop forever. Bytes
    // written before a failure stay in the file.
    if (n <= 0) return false;
    // A short write resumes where it stopped: if 4 of 10 bytes were taken, the next call passes
    // the remaining 6.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
