/*
 * Builds a staging directory beside the data directory and trades the two in one rename.
 * findStorePlaces() comes first, as the other steps work through the names and descriptors it
 * fills in. Leftovers are cleared before makeStaging(), whose mkdirat fails on a name already
 * taken. Most steps act relative to the opened parent directory, and failures come back as false
 * with a reason in `why`.
 */
#include "store/StagedSwap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/StagingMark.h"
#include "store/StoreFiles.h"

namespace {

std::string systemError() { return std::strerror(errno); }

}  // namespace

// Swaps the last component: "/srv/data" with name "data" gives "/srv/.data.compacting".
std::string StorePlaces::stagingPath() const { return path.substr(0, path.size() - name.size()) + staging; }

bool findStorePlaces(const std::string& dir, StorePlaces& places, std::string& why) {
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) {
    why = "cannot find the data directory " + dir + ": " + systemError();
    return false;
  }
  places.path = resolved;
  // For "/data" the slash is at 0, so the name is "data" and the parent is "/"; for "/" the name
  // comes out empty and is refused below.
  const size_t slash = places.path.find_last_of('/');
  places.name = places.path.substr(slash + 1);
  if (places.name.empty()) {
    why = "cannot compact the root directory";
    return false;
  }
  places.staging = "." + places.name + ".compacting";
  const std::string parent = slash == 0 ? "/" : places.path.substr(0, slash);
  places.parent.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  places.data.reset(::open(places.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!places.parent.ok() || !places.data.ok()) {
    why = "cannot open " + places.path + " or its parent: " + systemError();
    return false;
  }
  return true;
}

namespace {

// The staging names of the tool's compact and load; the server stages under
// the first.
const char* const kStagingSuffixes[] = {"compacting", "loading"};

}  // namespace

bool clearStagingLeftovers(const StorePlaces& places, bool& cleared, std::string& why) {
  cleared = false;
  // Cuts the suffix but keeps the dot before it: ".data.compacting" leaves ".data.", to which each
  // suffix is added in turn.
  const std::string stem = places.staging.substr(0, places.staging.size() - std::string("compacting").size());
  for (const char* suffix : kStagingSuffixes) {
    const std::string name = stem + suffix;
    const std::string shown = places.path.substr(0, places.path.size() - places.name.size()) + name;
    struct stat st;
    if (::fstatat(places.parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The stat above does not follow links, so a symbolic link under a staging name fails the
    // directory test and its target is never cleared.
    if (!S_ISDIR(st.st_mode) || (!isMarkedStaging(places.parent.get(), name) && !isBareStaging(places.parent.get(), name))) {
      if (name != places.staging) continue;  // not a leftover, and not in the way
      why = "cannot clear " + shown + ": it does not carry the staging mark (" + kStagingMarkName +
            "), so it is not what an earlier run left; move it out of the way";
      return false;
    }
    if (!removeStoreDirectory(places.parent.get(), name, why)) {
      why = "cannot clear " + shown + " left by an earlier run: " + why;
      return false;
    }
    cleared = true;
  }
  struct stat mark;
  // A run interrupted around the exchange can leave the mark in the data directory itself; here
  // only the mark goes, not the store.
  if (::fstatat(places.data.get(), kStagingMarkName, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode)) {
    if (!removeMark(places.data.get(), why)) return false;
    cleared = true;
  }
  return true;
}

bool makeStaging(const StorePlaces& places, UniqueFd& staging, std::string& why) {
  struct stat dataStat;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type; the
  // process's umask still applies to the result.
  if (::fstat(places.data.get(), &dataStat) != 0 ||
      ::mkdirat(places.parent.get(), places.staging.c_str(), dataStat.st_mode & 07777) != 0) {
    why = "cannot make " + places.stagingPath() + ": " + systemError();
    return false;
  }
  staging.reset(::openat(places.parent.get(), places.staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!staging.ok()) why = "cannot open " + places.stagingPath() + ": " + systemError();
  if (staging.ok() && writeStagingMark(staging.get(), places.path, why)) return true;
  // The mark has to go first, because AT_REMOVEDIR removes only an empty directory.
  if (staging.ok()) ::unlinkat(staging.get(), kStagingMarkName, 0);
  staging.reset();
  if (::unlinkat(places.parent.get(), places.staging.c_str(), AT_REMOVEDIR) != 0) { /* the next run clears it */ }
  return false;
}

bool markData(const StorePlaces& places, std::string& why) {
  return writeStagingMark(places.data.get(), places.path, why);
}

bool removeMark(int dirFd, std::string& why) {
  // A mark already gone counts as removed, but the directory is flushed all the same, so an
  // earlier unlink that was not yet flushed reaches the disk too.
  if ((::unlinkat(dirFd, kStagingMarkName, 0) != 0 && errno != ENOENT) || ::fsync(dirFd) != 0) {
    why = std::string("cannot remove ") + kStagingMarkName + ": " + systemError();
    return false;
  }
  return true;
}

bool removeStaging(const StorePlaces& places, std::string& why) {
  return removeStoreDirectory(places.parent.get(), places.staging, why);
}

bool dataStillNamed(const StorePlaces& places) {
  struct stat named, opened;
  // Device and inode together identify a directory, so another one put under the same name is
  // noticed, as is a symbolic link there, which is not followed.
  return ::fstatat(places.parent.get(), places.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(places.data.get(), &opened) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

bool exchangeWithStaging(const StorePlaces& places, std::string& why, std::string& warning) {
  // Both names must exist for an exchange. Descriptors follow the directories, not the names:
  // afterwards places.data refers to the old store, now under the staging name, and
  // dataStillNamed() would answer false.
  if (::renameat2(places.parent.get(), places.name.c_str(), places.parent.get(), places.staging.c_str(),
                  RENAME_EXCHANGE) != 0) {
    why = systemError();
    return false;
  }
  // The exchange itself must reach the disk before the old store goes.
  if (::fsync(places.parent.get()) != 0) warning = "cannot flush " + places.path + "'s parent: " + systemError();
  return true;
}
