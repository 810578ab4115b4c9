#include "store/durability/SyncedFiles.h"

#include <fcntl.h>

#include <cerrno>

#include "store/format/RecordCheck.h"
#include "store/format/StoreLimits.h"

// Every file a version syncs is a shard or metadata.txt, and at most two
// versions keep theirs at once (the one served, the one swapped out).
static_assert(kSyncDescriptors >= 2 * (RecordCheck::kShards + 1), "the descriptor reserve counts every sync descriptor");

int SyncedFiles::descriptor(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = descriptors_.find(name);
  if (it != descriptors_.end()) return it->second.get();
  const int fd = ::openat(dirFd_, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  const int saved = errno;
  descriptors_.emplace(name, UniqueFd(fd));
  errno = saved;
  return fd;
}

std::vector<std::string> SyncedFiles::freshNames(const std::vector<std::string>& names) {
  std::vector<std::string> fresh;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& name : names) {
    if (durableNames_.count(name) == 0) fresh.push_back(name);
  }
  return fresh;
}

void SyncedFiles::namesDurable(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  durableNames_.insert(names.begin(), names.end());
}
