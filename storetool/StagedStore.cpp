#include "StagedStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "KVStorage.h"
#include "store/StagingMark.h"
#include "store/StoreFiles.h"
#include "store/TestHooks.h"

namespace storetool {

namespace {

// Every staging suffix the tool uses: a run of one command clears what an
// interrupted run of the other left.
const char* const kSuffixes[] = {"compacting", "loading"};

std::string systemError() { return std::strerror(errno); }

std::string userName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The owner, group and mode a file is to have.
struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;  // permission bits only
};

// Gives `name` of `dirFd` (or the directory itself, `name` empty) its
// ownership. Only root may give a file away; another user keeps the file
// but still asks for the group, which succeeds when the user is in it.
bool applyOwnership(int dirFd, const std::string& name, const Ownership& wanted, std::string& why) {
  const char* at = name.empty() ? "" : name.c_str();
  const int flags = name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  const bool root = ::geteuid() == 0;
  if (::fchownat(dirFd, at, root ? wanted.uid : static_cast<uid_t>(-1), wanted.gid, flags) != 0 &&
      (root || errno != EPERM)) {
    why = "cannot give " + (name.empty() ? std::string("the directory") : name) + " to " + userName(wanted.uid) +
          ": " + systemError();
    return false;
  }
  // After the owner: a change of owner may clear the set-id bits.
  const int rc = name.empty() ? ::fchmod(dirFd, wanted.mode) : ::fchmodat(dirFd, at, wanted.mode, 0);
  if (rc != 0) {
    why = "cannot set the mode of " + (name.empty() ? std::string("the directory") : name) + ": " + systemError();
    return false;
  }
  return true;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

StagedStore::StagedStore(std::string command, std::string suffix)
    : command_(std::move(command)), suffix_(std::move(suffix)) {}

StagedStore::~StagedStore() {
  closeFd(staging_);
  closeFd(data_);
  closeFd(parent_);
}

std::string StagedStore::stagingName(const std::string& suffix) const { return "." + name_ + "." + suffix; }

std::string StagedStore::stagingPath() const {
  return (parentPath_ == "/" ? "" : parentPath_) + "/" + stagingName(suffix_);
}

bool StagedStore::open(const std::string& dir, bool writing, std::ostream& err) {
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) {
    err << command_ << ": refused: cannot find the data directory " << dir << ": " << systemError() << "\n";
    return false;
  }
  path_ = resolved;
  const size_t slash = path_.find_last_of('/');
  name_ = path_.substr(slash + 1);
  if (name_.empty()) {
    err << command_ << ": refused: the root directory cannot be swapped\n";
    return false;
  }
  parentPath_ = slash == 0 ? "/" : path_.substr(0, slash);
  parent_ = ::open(parentPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  data_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_ < 0 || data_ < 0 || ::fstat(data_, &dataStat_) != 0) {
    err << command_ << ": refused: cannot open " << path_ << " or its parent: " << systemError() << "\n";
    return false;
  }
  lock_ = std::make_unique<DirectoryLock>(path_);
  if (!lock_->held()) {
    err << command_ << ": refused: " << lock_->error() << "\n";
    return false;
  }
  return !writing || (mayHandOver(err) && clearLeftovers(err));
}

// Only root can give a file away: anyone else leaves files of their own,
// which the server, running as the directory's owner, could not write.
bool StagedStore::mayHandOver(std::ostream& err) const {
  const uid_t self = ::geteuid();
  if (self == 0 || self == dataStat_.st_uid) return true;
  const std::string owner = userName(dataStat_.st_uid);
  err << command_ << ": refused: " << path_ << " belongs to " << owner << ", and this runs as " << userName(self)
      << ": the new store would belong to " << userName(self) << ", and " << owner
      << " (the server) could no longer write it. Run the tool as " << owner << " (sudo -u " << owner
      << " tavrin-store " << command_ << " " << path_ << ") or as root\n";
  return false;
}

// A staging directory left by an interrupted run holds either a partial new
// store (never swapped in) or the old store (swapped out); the data
// directory itself is whole either way, at most with the mark in it.
bool StagedStore::clearLeftovers(std::ostream& err) {
  for (const char* suffix : kSuffixes) {
    const std::string name = stagingName(suffix);
    const std::string shown = (parentPath_ == "/" ? "" : parentPath_) + "/" + name;
    struct stat st;
    if (::fstatat(parent_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Unmarked but bare: a run killed before its mark was whole.
    if (!S_ISDIR(st.st_mode) || (!isMarkedStaging(parent_, name) && !isBareStaging(parent_, name))) {
      // Not the tool's: left alone, and in the way only under this run's name.
      if (suffix != suffix_) continue;
      err << command_ << ": refused: cannot clear " << shown << ": it does not carry tavrin-store's mark ("
          << kStagingMarkName << "), so it is not what an earlier run left; move it out of the way\n";
      return false;
    }
    std::string why;
    if (!removeStoreDirectory(parent_, name, why)) {
      err << command_ << ": refused: cannot clear " << shown << " left by an earlier run: " << why << "\n";
      return false;
    }
    err << command_ << ": cleared " << shown << " left by an interrupted run\n";
  }
  // Whole or cut short by a kill, the mark is the tool's own file.
  struct stat mark;
  if (::fstatat(data_, kStagingMarkName, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode)) {
    if (::unlinkat(data_, kStagingMarkName, 0) != 0 || ::fsync(data_) != 0) {
      err << command_ << ": refused: cannot remove " << path_ << "/" << kStagingMarkName
          << " left by an interrupted run: " << systemError() << "\n";
      return false;
    }
    err << command_ << ": removed " << path_ << "/" << kStagingMarkName << " left by an interrupted run\n";
  }
  return true;
}

bool StagedStore::begin(std::string& why) {
  const std::string name = stagingName(suffix_);
  if (::mkdirat(parent_, name.c_str(), 0700) != 0) {
    why = "cannot make " + stagingPath() + ": " + systemError();
    if (errno == EACCES) why += " (the tool makes its staging directory beside the data directory, in " + parentPath_ + ")";
    return false;
  }
  testhooks::killAfter("made");
  staging_ = ::openat(parent_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (staging_ < 0) {
    why = "cannot open " + stagingPath() + ": " + systemError();
    ::unlinkat(parent_, name.c_str(), AT_REMOVEDIR);
    return false;
  }
  // The mark first, so that whatever follows is known as the tool's.
  if (!writeStagingMark(staging_, path_, why) || ::fsync(parent_) != 0) {
    if (why.empty()) why = "cannot flush " + parentPath_ + ": " + systemError();
    why = "cannot mark " + stagingPath() + ": " + why;
    return false;
  }
  return true;
}

bool StagedStore::handOver(std::string& why) {
  DirectoryListing listing;
  if (!listDirectory(staging_, listing, why)) return false;
  struct stat st;
  const bool haveMetadata = ::fstatat(data_, kMetadataPath, &st, 0) == 0 && S_ISREG(st.st_mode);
  const Ownership fresh{dataStat_.st_uid, dataStat_.st_gid,
                        haveMetadata ? (st.st_mode & 07777) : (0666 & ~currentUmask())};
  for (const std::string& name : listing.storeFiles) {
    Ownership wanted = fresh;
    // By name, through a link as the server reads it.
    if (::fstatat(data_, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      wanted = {st.st_uid, st.st_gid, st.st_mode & 07777};
    }
    if (!applyOwnership(staging_, name, wanted, why)) return false;
  }
  return applyOwnership(staging_, "", {dataStat_.st_uid, dataStat_.st_gid, dataStat_.st_mode & 07777}, why);
}

bool StagedStore::swap(std::string& why) {
  if (testhooks::stepFails("swap")) {
    why = "injected failure";
    return false;
  }
  // The old store carries the mark too before it takes the staging name,
  // so that the next run may clear it if this one dies.
  if (!writeStagingMark(data_, path_, why)) {
    why = "cannot mark the old store: " + why;
    return false;
  }
  testhooks::killAfter("marked");
  const std::string name = stagingName(suffix_);
  if (::renameat2(parent_, name_.c_str(), parent_, name.c_str(), RENAME_EXCHANGE) != 0) {
    why = systemError();
    ::unlinkat(data_, kStagingMarkName, 0);
    return false;
  }
  return true;
}

bool StagedStore::commit(std::string& why, std::ostream& err) {
  testhooks::killAfter("written");
  if (!handOver(why)) return false;
  if (testhooks::stepFails("flush")) {
    why = "cannot flush the new store to disk: injected failure";
    return false;
  }
  if (!flushDirectory(staging_, why)) {
    why = "cannot flush the new store to disk: " + why;
    return false;
  }
  testhooks::killAfter("flushed");
  if (!swap(why)) {
    why = "cannot swap the new store in: " + why;
    return false;
  }
  // The exchange must reach the disk before the old store goes.
  if (::fsync(parent_) != 0) err << command_ << ": warning: cannot flush " << parentPath_ << ": " << systemError() << "\n";
  testhooks::killAfter("exchanged");
  // staging_ is the new store now, at the data directory's name.
  if (::unlinkat(staging_, kStagingMarkName, 0) != 0 || ::fsync(staging_) != 0) {
    err << command_ << ": warning: cannot remove " << path_ << "/" << kStagingMarkName << " (the next run will): "
        << systemError() << "\n";
  }
  testhooks::killAfter("swapped");
  std::string left;
  if (!removeStoreDirectory(parent_, stagingName(suffix_), left)) {
    err << command_ << ": warning: cannot remove the old store in " << stagingPath() << " (the next run will): " << left
        << "\n";
  }
  return true;
}

void StagedStore::abandon(std::ostream& err) {
  if (staging_ < 0) return;
  std::string why;
  if (!removeStoreDirectory(parent_, stagingName(suffix_), why)) {
    err << command_ << ": warning: cannot remove " << stagingPath() << " (the next run will): " << why << "\n";
  }
}

}  // namespace storetool
