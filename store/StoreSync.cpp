/*
 * Carries out the sync policy around a commit and shuts the store to changes at the first failure.
 * In always mode the commit's own thread syncs the shards before the metadata lines and
 * metadata.txt after them. In everysec mode afterLines only notes names and a directory, which
 * syncRound later takes over and syncs in the same order. Both paths meet in syncFile and
 * syncDirectoryFor, and a failure in either goes to latch, after which mayChange answers false
 * until configure runs again.
 */
#include "store/StoreSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "logs/colorlog.h"
#include "store/StoreFiles.h"
#include "store/StoreFileNames.h"
#include "store/UniqueFd.h"

namespace {

constexpr const char* kTag = "StoreSync";

// Repeats a call that a signal interrupted; on any other failure errno is left for the caller's
// message.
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
    notedDir_.reset();
    durableNames_.clear();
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
  // A full fsync here, where commits use fdatasync. The list includes metadata.txt if it exists,
  // and a file that vanished since the listing is passed over.
  if (!syncFiles(directory.get(), listing.storeFiles, false)) {
    why = latchCause();
    return false;
  }
  // Also records the listed names as durable, so later commits to these files need no directory
  // sync.
  if (!syncDirectoryFor(directory.get(), listing.storeFiles)) {
    why = latchCause();
    return false;
  }
  return true;
}

void StoreSync::follow() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The new directory was synced whole, files and names, before it was
  // swapped in; what was noted belongs to the old one.
  notedShards_.clear();
  notedMetadata_ = false;
  notedDir_.reset();
  durableNames_.clear();
}

// Shard contents go first and their directory entries second; the caller may write its lines only
// after both succeeded. In the other modes there is nothing to wait for.
bool StoreSync::beforeLines(int dirFd, const std::vector<std::string>& shards) {
  if (mode() != SyncMode::Always) return true;
  return syncFiles(dirFd, shards, true) && syncDirectoryFor(dirFd, shards);
}

bool StoreSync::afterLines(int dirFd, const std::vector<std::string>& shards, uint64_t changes) {
  switch (mode()) {
    case SyncMode::No:
      return true;
    case SyncMode::EverySecond: {
      std::lock_guard<std::mutex> lock(mutex_);
      // The round syncs in the directory of the first change it takes up,
      // kept open for it; a swap of versions starts the notes afresh.
      if (!notedDir_) {
        // The caller's descriptor is duplicated so the round does not depend on how long the
        // caller keeps it open. AT_FDCWD is no real descriptor and cannot be duplicated, so "." is
        // opened, which holds on to this directory even if the working directory changes later.
        notedDir_ = std::make_shared<UniqueFd>(dirFd == AT_FDCWD ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                                 : ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
      }
      // A set, so ten commits to one shard between two rounds cost a single sync.
      notedShards_.insert(shards.begin(), shards.end());
      notedMetadata_ = true;
      return true;
    }
    case SyncMode::Always:
      // The lines were just written, so a missing metadata.txt is a failure here, unlike a missing
      // shard.
      if (!syncFile(dirFd, kMetadataFileName, true, false) || !syncDirectoryFor(dirFd, {kMetadataFileName})) {
        return false;
      }
      // Counted only once everything is synced: a group of three puts adds 1 to commits_ and 3 to
      // changes_.
      ++commits_;
      changes_ += changes;
      return true;
  }
  return true;
}

bool StoreSync::syncRound() {
  std::vector<std::string> shards;
  bool metadata = false;
  std::shared_ptr<UniqueFd> dir;
  {
    // Names and directory are taken in one hold of the mutex, so they belong together. A change
    // noted while the syncs below run finds notedDir_ empty, opens its own and waits for the next
    // round.
    std::lock_guard<std::mutex> lock(mutex_);
    shards.assign(notedShards_.begin(), notedShards_.end());
    notedShards_.clear();
    metadata = std::exchange(notedMetadata_, false);
    dir = std::move(notedDir_);
  }
  // An idle round is not counted, but it still reports false while the store is latched.
  if (shards.empty() && !metadata) return mayChange();
  ++rounds_;
  if (!dir || !dir->ok()) {
    ++failures_;
    latch(std::string("cannot open the data directory to sync it: ") + std::strerror(errno));
    return false;
  }
  const int dirFd = dir->get();
  // Shards before the lines that name their records: a line on disk whose
  // record is not would point past its shard's end.
  if (!syncFiles(dirFd, shards, true) || !syncDirectoryFor(dirFd, shards)) return false;
  if (metadata && (!syncFile(dirFd, kMetadataFileName, true, false) || !syncDirectoryFor(dirFd, {kMetadataFileName}))) {
    return false;
  }
  return true;
}

bool StoreSync::syncFiles(int dirFd, const std::vector<std::string>& names, bool dataOnly) {
  for (const std::string& name : names) {
    if (!syncFile(dirFd, name, dataOnly, true)) return false;
  }
  return true;
}

bool StoreSync::syncFile(int dirFd, const std::string& name, bool dataOnly, bool missingIsFine) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (missingIsFine && errno == ENOENT) return true;
    ++failures_;
    latch("cannot open " + name + " to sync it: " + std::strerror(errno));
    return false;
  }
  // Something else under a store file's name (a FIFO, a directory) holds
  // nothing of the store's: serving reports it, syncing passes it by.
  struct stat st;
  // If fstat itself fails, the file is synced anyway rather than skipped.
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
  ++syncs_;
  if (syncDescriptor(fd.get(), dataOnly) != 0) {
    ++failures_;
    latch("cannot sync " + name + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// Syncs the directory only for names it is not yet known to hold. With "3.txt" durable and a
// commit to "3.txt" and "7.txt", only "7.txt" is fresh: one directory sync now, none for the next
// commit to either.
bool StoreSync::syncDirectoryFor(int dirFd, const std::vector<std::string>& names) {
  std::vector<std::string> fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& name : names) {
      if (durableNames_.count(name) == 0) fresh.push_back(name);
    }
  }
  if (fresh.empty()) return true;
  UniqueFd opened;
  int directoryFd = dirFd;
  // fsync needs a real descriptor, which AT_FDCWD is not.
  if (directoryFd == AT_FDCWD) {
    opened = UniqueFd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.ok()) {
      ++failures_;
      latch(std::string("cannot open the data directory to sync it: ") + std::strerror(errno));
      return false;
    }
    directoryFd = opened.get();
  }
  ++syncs_;
  if (syncDescriptor(directoryFd, false) != 0) {
    ++failures_;
    latch(std::string("cannot sync the data directory: ") + std::strerror(errno));
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded only after the sync succeeded; a name entered earlier would let a later commit skip a
  // sync it needs.
  durableNames_.insert(fresh.begin(), fresh.end());
  return true;
}

void StoreSync::latch(const std::string& cause) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first cause stays: later failures often follow from it, and they are neither stored nor
    // logged.
    if (!latchCause_.empty()) return;
    latchCause_ = cause;
  }
  // Set after the cause is stored, so a thread that sees the store refusing changes can already
  // read why.
  latched_.store(true, std::memory_order_release);
  ERROR(kTag, cause + "; the store refuses changes until the server is restarted");
}

// Each counter is read on its own, so figures taken during a commit may not agree with one another
// exactly.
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
