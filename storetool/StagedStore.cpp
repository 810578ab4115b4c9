#include "StagedStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/TestHooks.h"
#include "store/StoreVersion.h"
#include "store/directory/StagingMark.h"
#include "store/directory/StoreDirectory.h"
#include "store/format/StoreFileNames.h"

namespace storetool {

namespace {

std::string systemError() { return std::strerror(errno); }

std::string userName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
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

bool StagedStore::open(const std::string& dir, bool writing, std::ostream& err) {
  std::string why;
  if (!findStorePlaces(dir, suffix_, places_, why) || ::fstat(dataFd(), &dataStat_) != 0) {
    if (why.empty()) why = "cannot open " + path() + " or its parent: " + systemError();
    if (path() == "/") why = "the root directory cannot be swapped";
    err << command_ << ": refused: " << why << "\n";
    return false;
  }
  lock_ = std::make_unique<DirectoryLock>(path());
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
  err << command_ << ": refused: " << path() << " belongs to " << owner << ", and this runs as " << userName(self)
      << ": the new store would belong to " << userName(self) << ", and " << owner
      << " (the server) could no longer write it. Run the tool as " << owner << " (sudo -u " << owner
      << " tavrin-store " << command_ << " " << path() << ") or as root\n";
  return false;
}

// Tells what clearStagingLeftovers removed, and where it stopped.
bool StagedStore::clearLeftovers(std::ostream& err) {
  LeftoverClearing clearing;
  const bool clear = clearStagingLeftovers(places_, clearing);
  for (const std::string& shown : clearing.staging) {
    err << command_ << ": cleared " << shown << " left by an interrupted run\n";
  }
  const std::string mark = path() + "/" + kStagingMarkName;
  if (clearing.mark) err << command_ << ": removed " << mark << " left by an interrupted run\n";
  switch (clearing.stop) {
    case LeftoverClearing::Stop::None:
      break;
    case LeftoverClearing::Stop::Unmarked:
      err << command_ << ": refused: cannot clear " << clearing.at << ": it does not carry tavrin-store's mark ("
          << kStagingMarkName << "), so it is not what an earlier run left; move it out of the way\n";
      break;
    case LeftoverClearing::Stop::StagingStuck:
      err << command_ << ": refused: cannot clear " << clearing.at << " left by an earlier run: " << clearing.cause
          << "\n";
      break;
    case LeftoverClearing::Stop::MarkStuck:
      err << command_ << ": refused: cannot remove " << mark << " left by an interrupted run: " << clearing.cause
          << "\n";
      break;
  }
  return clear;
}

bool StagedStore::begin(std::string& why) {
  StagingFailure failure;
  // Closed to others until commit hands it over.
  if (makeStaging(places_, 0700, staging_, failure)) return true;
  why = failure.why;
  if (failure.step == StagingFailure::Step::Make && failure.error == EACCES) {
    why += " (the tool makes its staging directory beside the data directory, in " + places_.parentPath + ")";
  }
  if (failure.step == StagingFailure::Step::Mark) {
    why = "cannot mark " + stagingPath() + ": " + why;
    notRemoved_ = failure.left;
  }
  return false;
}

bool StagedStore::handOver(std::string& why) {
  DirectoryListing listing;
  if (!listDirectory(stagingFd(), listing, why)) return false;
  struct stat st;
  const bool haveMetadata = ::fstatat(dataFd(), kMetadataFileName, &st, 0) == 0 && S_ISREG(st.st_mode);
  const Ownership fresh{dataStat_.st_uid, dataStat_.st_gid,
                        haveMetadata ? (st.st_mode & 07777) : (0666 & ~currentUmask())};
  for (const std::string& name : listing.storeFiles) {
    Ownership wanted = fresh;
    // By name, through a link as the server reads it.
    if (::fstatat(dataFd(), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      wanted = {st.st_uid, st.st_gid, st.st_mode & 07777};
    }
    if (!applyOwnership(stagingFd(), name, wanted, why)) return false;
  }
  return applyOwnership(stagingFd(), "", {dataStat_.st_uid, dataStat_.st_gid, dataStat_.st_mode & 07777}, why);
}

bool StagedStore::swap(std::string& why, std::string& flushCause) {
  if (testhooks::stepFails("swap")) {
    why = "injected failure";
    return false;
  }
  // The old store carries the mark too before it takes the staging name,
  // so that the next run may clear it if this one dies.
  if (!markData(places_, why)) {
    why = "cannot mark the old store: " + why;
    return false;
  }
  testhooks::killAfter("marked");
  if (!exchangeWithStaging(places_, why, flushCause)) {
    std::string ignored;
    if (!removeMark(dataFd(), ignored)) { /* the next run removes it */ }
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
  if (!flushDirectory(stagingFd(), why)) {
    why = "cannot flush the new store to disk: " + why;
    return false;
  }
  testhooks::killAfter("flushed");
  std::string flushCause;
  if (!swap(why, flushCause)) {
    why = "cannot swap the new store in: " + why;
    return false;
  }
  if (!flushCause.empty()) err << command_ << ": warning: cannot flush " << places_.parentPath << ": " << flushCause << "\n";
  testhooks::killAfter("exchanged");
  // staging_ is the new store now, at the data directory's name.
  std::string cause;
  if (!removeMark(stagingFd(), cause)) {
    err << command_ << ": warning: cannot remove " << path() << "/" << kStagingMarkName << " (the next run will): "
        << cause << "\n";
  }
  testhooks::killAfter("swapped");
  std::string left;
  if (!removeStaging(places_, left)) warnNotRemoved("the old store in " + stagingPath(), left, err);
  return true;
}

void StagedStore::abandon(std::ostream& err) {
  std::string why;
  if (staging_.ok() && !removeStaging(places_, why)) warnNotRemoved(stagingPath(), why, err);
  if (!notRemoved_.empty()) warnNotRemoved(stagingPath(), notRemoved_, err);
}

void StagedStore::warnNotRemoved(const std::string& what, const std::string& why, std::ostream& err) const {
  err << command_ << ": warning: cannot remove " << what << " (the next run will): " << why << "\n";
}

}  // namespace storetool
