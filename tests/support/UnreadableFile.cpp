// Preloaded into a program under test (LD_PRELOAD): every positioned read
// of a file whose name (the last part of its path) is $KVTEST_UNREADABLE
// fails with EIO, as a page the disk cannot read does.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "FileFault.h"

namespace {

bool unreadable(int fd) {
  const char* name = std::getenv("KVTEST_UNREADABLE");
  return name != nullptr && kvtest::isDescriptorOf(fd, name);
}

using Pread = ssize_t (*)(int, void*, size_t, off_t);

ssize_t readUnlessUnreadable(const char* call, int fd, void* data, size_t size, off_t offset) {
  if (unreadable(fd)) {
    errno = EIO;
    return -1;
  }
  return reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, call))(fd, data, size, offset);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  return readUnlessUnreadable("pread", fd, data, size, offset);
}

extern "C" ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
  return readUnlessUnreadable("pread64", fd, data, size, offset);
}
