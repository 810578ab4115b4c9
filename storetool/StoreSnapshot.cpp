/*
 * Opens a store directory and its files once and keeps the descriptors, so that later reads see
 * one version of the store even if another directory takes over its name. open() repeats
 * openOnce() until stillNamed() finds the path still leading to the directory that was opened. The
 * accessors then answer from the held descriptors, lengths and errors without looking up a name
 * again, so they depend on a successful open().
 */
#include "StoreSnapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "store/format/RecordChecksums.h"
#include "store/format/RegularFile.h"
#include "store/format/StoreFileNames.h"

namespace storetool {

namespace {

std::string systemError() { return std::strerror(errno); }

// Opens `name` of `dirFd` without blocking (a FIFO must not hang the tool)
// and keeps it when it is a regular file; otherwise -1 with `error` saying
// what stands there.
UniqueFd openRegular(int dirFd, const std::string& name, uint64_t& length, std::string& error) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    struct stat link;
    // ENOENT for a name that lstat still finds means a symbolic link whose target is missing,
    // which is told apart from a name that is gone.
    error = errno == ENOENT && ::fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 ? kDanglingLinkError
                                                                                               : systemError();
    return UniqueFd();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    error = systemError();
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";  // RegularFile's words
    return UniqueFd();
  }
  length = static_cast<uint64_t>(st.st_size);
  return fd;
}

}  // namespace

bool StoreSnapshot::open(const std::string& dir, std::string& why) {
  // Only a swap earns another try; a directory that cannot be opened or listed ends the loop at
  // once with openOnce()'s reason.
  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    if (!openOnce(dir, why)) return false;
    if (stillNamed(dir)) return true;
  }
  why = dir + " was swapped for another directory " + std::to_string(kMaxTries) +
        " times while its files were opened";
  return false;
}

bool StoreSnapshot::openOnce(const std::string& dir, std::string& why) {
  dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.ok()) {
    why = "cannot enter " + dir + ": " + systemError();
    return false;
  }
  listing_ = DirectoryListing();
  if (!listDirectory(dir_.get(), listing_, why)) {
    why = "cannot list " + dir + ": " + why;
    return false;
  }
  // metadata.txt before the shards: a line is written only after its
  // record, so every line read up to this length finds its record in
  // shards opened afterwards.
  metadata_.reset();
  metadataError_.clear();
  metadataLength_ = 0;
  struct stat st;
  // Not following links makes a dangling metadata.txt count as present, so openRegular() reports
  // it. Only a name that is absent leaves both the descriptor and the error empty.
  if (::fstatat(dir_.get(), kMetadataFileName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    metadata_ = openRegular(dir_.get(), kMetadataFileName, metadataLength_, metadataError_);
  } else if (errno != ENOENT) {
    metadataError_ = systemError();
  }
  checksumsPath_.clear();
  uint64_t checksumsLength = 0;
  std::string checksumsError;  // a checksums file that cannot be opened: every record unchecked
  checksums_ = openRegular(dir_.get(), kChecksumsFileName, checksumsLength, checksumsError);
  // This path reopens the held file itself, whatever its old name now refers to, and works only
  // while checksums_ stays open.
  if (checksums_.ok()) checksumsPath_ = "/proc/self/fd/" + std::to_string(checksums_.get());
  shards_.clear();
  for (const std::string& name : listing_.storeFiles) {
    if (name == kMetadataFileName || name == kChecksumsFileName) continue;
    // The entry is made even when opening fails, so openError() can give the real reason instead
    // of "not there".
    Shard& shard = shards_[name];
    shard.fd = openRegular(dir_.get(), name, shard.length, shard.error);
  }
  return true;
}

bool StoreSnapshot::stillNamed(const std::string& dir) const {
  struct stat named, opened;
  // Device and inode together identify a directory; the open descriptor keeps the inode number
  // from being reused meanwhile.
  return ::stat(dir.c_str(), &named) == 0 && ::fstat(dir_.get(), &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

std::string StoreSnapshot::metadataPath() const { return "/proc/self/fd/" + std::to_string(metadata_.get()); }

int StoreSnapshot::shardFd(const std::string& name) const {
  auto it = shards_.find(name);
  return it == shards_.end() ? -1 : it->second.fd.get();
}

uint64_t StoreSnapshot::shardLength(const std::string& name) const {
  auto it = shards_.find(name);
  return it == shards_.end() ? 0 : it->second.length;
}

const std::string& StoreSnapshot::openError(const std::string& name) const {
  static const std::string kNotThere = "not there";
  auto it = shards_.find(name);
  return it == shards_.end() ? kNotThere : it->second.error;
}

}  // namespace storetool
