// The exclusive advisory lock that keeps a data directory to one writer: the
// server for its whole life, or the store tool while it compacts or loads.
#pragma once

#include <string>

// Holds flock(LOCK_EX) on a directory through a descriptor of the directory
// itself, so no data file stays open. The lock goes with the object (or with
// the process). Owns its descriptor; not copyable.
class DirectoryLock {
 public:
  // Tries to take the lock on `path` without waiting.
  explicit DirectoryLock(const std::string& path);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Trades locks with `other`: a compaction that swaps a new directory in
  // for the old one takes the new one's lock before the swap, then trades,
  // so that the directory under the data directory's name is never free.
  void swap(DirectoryLock& other) noexcept;
  // Why the lock is not held, naming the directory; empty when it is.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};
