#include "store/index/LoadThreads.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Below this, a file is loaded by the calling thread alone.
constexpr off_t kThreadedLoadBytes = 4 * 1024 * 1024;

}  // namespace

size_t loadThreads(const char* path) { return loadThreads(AT_FDCWD, path); }

size_t loadThreads(int dirFd, const char* path) {
  struct stat st;
  if (::fstatat(dirFd, path, &st, 0) != 0 || st.st_size < kThreadedLoadBytes) return 1;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 8);
}

void runLoadThreads(size_t threads, const std::function<void(size_t)>& load) {
  std::vector<std::thread> helpers;
  size_t started = 1;
  try {
    for (; started < threads; ++started) helpers.emplace_back(load, started);
  } catch (const std::system_error&) {
    // No thread to be had: the shares left are loaded here, one by one.
  }
  if (threads > 0) load(0);
  for (size_t share = started; share < threads; ++share) load(share);
  for (auto& helper : helpers) helper.join();
}
