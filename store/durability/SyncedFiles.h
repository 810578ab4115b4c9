// What one version of the store keeps for syncing its own files: a sync
// descriptor per file it has synced (opened the first time, kept for as
// long as the version lives), and which names its directory is known to
// hold on disk. Reads and writes open and close their files per operation;
// a sync descriptor is the store's own, so that a sync after a write-back
// that failed in the kernel sees the error (an error is reported to the
// descriptors open when it happened, not to one opened afterwards).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

// Owned by its version; borrows the version's directory descriptor. Safe to
// use from any thread: its own mutex guards the descriptors and the names,
// and is never held across a sync.
class SyncedFiles {
 public:
  // The files of the directory `dirFd` (AT_FDCWD: the working directory).
  explicit SyncedFiles(int dirFd) : dirFd_(dirFd) {}
  SyncedFiles(const SyncedFiles&) = delete;
  SyncedFiles& operator=(const SyncedFiles&) = delete;

  int dirFd() const { return dirFd_; }

  // The sync descriptor of `name`, opened on first use and kept; -1 with
  // errno set when it cannot be opened (ENOENT: no such file).
  int descriptor(const std::string& name);
  // The names of `names` the directory is not known to hold on disk.
  std::vector<std::string> freshNames(const std::vector<std::string>& names);
  // The directory was synced with `names` in it.
  void namesDurable(const std::vector<std::string>& names);

  // Set when a compaction swapped another version in: the new one holds
  // everything of this one's, synced, so this one's syncs are no longer
  // needed and its files, soon gone, are no error.
  void retire() { retired_.store(true, std::memory_order_release); }
  bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  const int dirFd_;
  std::atomic<bool> retired_{false};
  std::mutex mutex_;
  std::map<std::string, UniqueFd> descriptors_;  // guarded by mutex_; entries never erased
  std::set<std::string> durableNames_;           // guarded by mutex_
};
