/*
 * Lets one named file be hit by an injected fault: the constructor arms it, strikes() matches a
 * descriptor to the name through /proc, and the destructor disarms it.
 */
#include "FileFault.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

namespace kvtest {

namespace {

std::atomic<bool> armed{false};
char armedName[64];
std::atomic<int> strikeCount{0};

}  // namespace

FileFault::FileFault(const char* name) {
  std::snprintf(armedName, sizeof(armedName), "%s", name);
  strikeCount = 0;
  armed = true;
}

FileFault::~FileFault() { armed = false; }

int FileFault::struck() const { return strikeCount; }

bool FileFault::strikes(int fd) {
  if (!armed || !isDescriptorOf(fd, armedName)) return false;
  ++strikeCount;
  return true;
}

bool isDescriptorOf(int fd, const char* name) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return false;
  // readlink() writes no terminator; the buffer's last byte was held back for this one.
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  return slash != nullptr && std::strcmp(slash + 1, name) == 0;
}

}  // namespace kvtest
