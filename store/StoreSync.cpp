#include "store/StoreSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "KVStorage.h"
#include "logs/colorlog.h"
#include "store/StoreFiles.h"
#include "store/StoreGeneration.h"
#include "store/UniqueFd.h"

namespace {

constexpr const char* kTag = "StoreSync";

int syncDescriptor(int fd, bool dataOnly) {
  int result;
  do {
    result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

StoreSync& StoreSync::process() {
  static StoreSync sync;
  return sync;
}

bool StoreSync::configure(SyncMode mode, bool syncNow, std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notedShards_.clear();
    notedMetadata_ = false;
    durableNames_.clear();
    namesGeneration_ = StoreGeneration::current();
    latchCause_.clear();
  }
  latched_ = false;
  syncs_ = commits_ = changes_ = rounds_ = failures_ = 0;
  mode_.store(mode, std::memory_order_release);
  if (!syncNow) return true;
  UniqueFd directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DirectoryListing listing;
  if (!directory.ok()) {
    why = std::string("cannot open the data directory: ") + std::strerror(errno);
    return false;
  }
  if (!listDirectory(directory.get(), listing, why)) return false;
  if (!syncFiles(listing.storeFiles, false)) {
    why = latchCause();
    return false;
  }
  if (!syncDirectoryFor(listing.storeFiles)) {
    why = latchCause();
    return false;
  }
  return true;
}

bool StoreSync::beforeLines(const std::vector<std::string>& shards) {
  if (mode() != SyncMode::Always) return true;
  return syncFiles(shards, true) && syncDirectoryFor(shards);
}

bool StoreSync::afterLines(const std::vector<std::string>& shards, uint64_t changes) {
  switch (mode()) {
    case SyncMode::No:
      return true;
    case SyncMode::EverySecond: {
      std::lock_guard<std::mutex> lock(mutex_);
      notedShards_.insert(shards.begin(), shards.end());
      notedMetadata_ = true;
      return true;
    }
    case SyncMode::Always:
      if (!syncFile(kMetadataPath, true, false) || !syncDirectoryFor({kMetadataPath})) return false;
      ++commits_;
      changes_ += changes;
      return true;
  }
  return true;
}

bool StoreSync::syncRound() {
  std::vector<std::string> shards;
  bool metadata = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shards.assign(notedShards_.begin(), notedShards_.end());
    notedShards_.clear();
    metadata = std::exchange(notedMetadata_, false);
  }
  if (shards.empty() && !metadata) return mayChange();
  ++rounds_;
  // Shards before the lines that name their records: a line on disk whose
  // record is not would point past its shard's end.
  if (!syncFiles(shards, true) || !syncDirectoryFor(shards)) return false;
  if (metadata && (!syncFile(kMetadataPath, true, false) || !syncDirectoryFor({kMetadataPath}))) return false;
  return true;
}

bool StoreSync::syncFiles(const std::vector<std::string>& names, bool dataOnly) {
  for (const std::string& name : names) {
    if (!syncFile(name, dataOnly, true)) return false;
  }
  return true;
}

bool StoreSync::syncFile(const std::string& name, bool dataOnly, bool missingIsFine) {
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (missingIsFine && errno == ENOENT) return true;
    ++failures_;
    latch("cannot open " + name + " to sync it: " + std::strerror(errno));
    return false;
  }
  // Something else under a store file's name (a FIFO, a directory) holds
  // nothing of the store's: serving reports it, syncing passes it by.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
  ++syncs_;
  if (syncDescriptor(fd.get(), dataOnly) != 0) {
    ++failures_;
    latch("cannot sync " + name + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

bool StoreSync::syncDirectoryFor(const std::vector<std::string>& names) {
  std::vector<std::string> fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (namesGeneration_ != StoreGeneration::current()) {
      durableNames_.clear();
      namesGeneration_ = StoreGeneration::current();
    }
    for (const std::string& name : names) {
      if (durableNames_.count(name) == 0) fresh.push_back(name);
    }
  }
  if (fresh.empty()) return true;
  UniqueFd directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.ok()) {
    ++failures_;
    latch(std::string("cannot open the data directory to sync it: ") + std::strerror(errno));
    return false;
  }
  ++syncs_;
  if (syncDescriptor(directory.get(), false) != 0) {
    ++failures_;
    latch(std::string("cannot sync the data directory: ") + std::strerror(errno));
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  durableNames_.insert(fresh.begin(), fresh.end());
  return true;
}

void StoreSync::latch(const std::string& cause) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!latchCause_.empty()) return;
    latchCause_ = cause;
  }
  latched_.store(true, std::memory_order_release);
  ERROR(kTag, cause + "; the store refuses changes until the server is restarted");
}

StoreSync::Figures StoreSync::figures() const {
  Figures figures;
  figures.syncs = syncs_;
  figures.commits = commits_;
  figures.changes = changes_;
  figures.rounds = rounds_;
  figures.failures = failures_;
  figures.refusing = !mayChange();
  return figures;
}

std::string StoreSync::latchCause() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latchCause_;
}
