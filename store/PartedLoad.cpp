#include "store/PartedLoad.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Below this, a file is loaded by the calling thread alone.
constexpr off_t kThreadedLoadBytes = 4 * 1024 * 1024;

}  // namespace

size_t loadParts(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || st.st_size < kThreadedLoadBytes) return 1;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 8);
}

void runParts(size_t parts, const std::function<void(size_t)>& loadPart) {
  std::vector<std::thread> helpers;
  size_t started = 1;
  try {
    for (; started < parts; ++started) helpers.emplace_back(loadPart, started);
  } catch (const std::system_error&) {
    // No thread to be had: the parts left are loaded here, one by one.
  }
  if (parts > 0) loadPart(0);
  for (size_t part = started; part < parts; ++part) loadPart(part);
  for (auto& helper : helpers) helper.join();
}
