/*
 * Writes and recognises the file that tells a staging directory from a real store. The writer
 * flushes the text first and then the directory that names it; the reader compares just the fixed
 * first line, so the data directory's path after it plays no part in recognition.
 */
#include "store/directory/StagingMark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/format/RegularFile.h"

const char* const kStagingMarkName = ".tavrin-store-staging";

namespace {

constexpr char kFirstLine[] = "tavrin-store staging directory\n";

}  // namespace

bool writeStagingMark(int dirFd, const std::string& forPath, std::string& why) {
  const std::string text = std::string(kFirstLine) + "Made by tavrin-store to stage a store for " + forPath +
                           "; the next compact or load of it removes what an interrupted run left.\n";
  int fd = ::openat(dirFd, kStagingMarkName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool written = fd >= 0 && writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  if (!written) why = std::string(kStagingMarkName) + ": " + std::strerror(errno);
  if (fd >= 0 && ::close(fd) != 0 && written) {
    why = std::string(kStagingMarkName) + ": " + std::strerror(errno);
    written = false;
  }
  if (written && ::fsync(dirFd) != 0) {
    why = std::string("the directory: ") + std::strerror(errno);
    written = false;
  }
  return written;
}

bool hasStagingMark(int dirFd) {
  // With O_NONBLOCK a FIFO under the mark's name cannot hang the open; S_ISREG below then turns it
  // down.
  int fd = ::openat(dirFd, kStagingMarkName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char head[sizeof kFirstLine - 1];
  // A mark cut off inside its first line gives a short read and counts as no mark.
  const bool marked = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                      std::memcmp(head, kFirstLine, sizeof head) == 0;
  ::close(fd);
  return marked;
}

