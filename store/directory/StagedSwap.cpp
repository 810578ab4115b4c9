#include "store/directory/StagedSwap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/TestHooks.h"
#include "store/directory/StagingMark.h"
#include "store/directory/StoreDirectory.h"

const char* const kCompactingSuffix = "compacting";
const char* const kLoadingSuffix = "loading";

namespace {

std::string systemError() { return std::strerror(errno); }

std::string stagingName(const std::string& name, const char* suffix) { return "." + name + "." + suffix; }

}  // namespace

std::string StorePlaces::siblingPath(const std::string& sibling) const {
  return (parentPath == "/" ? "" : parentPath) + "/" + (sibling.empty() ? staging : sibling);
}

bool findStorePlaces(const std::string& dir, const std::string& suffix, StorePlaces& places, std::string& why) {
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) {
    why = "cannot find the data directory " + dir + ": " + systemError();
    return false;
  }
  places.path = resolved;
  const size_t slash = places.path.find_last_of('/');
  places.name = places.path.substr(slash + 1);
  if (places.name.empty()) {
    why = "cannot compact the root directory";
    return false;
  }
  places.staging = stagingName(places.name, suffix.c_str());
  places.parentPath = slash == 0 ? "/" : places.path.substr(0, slash);
  places.parent.reset(::open(places.parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  places.data.reset(::open(places.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!places.parent.ok() || !places.data.ok()) {
    why = "cannot open " + places.path + " or its parent: " + systemError();
    return false;
  }
  return true;
}

// A staging directory left by an interrupted run holds either a partial new
// store (never swapped in) or the old store (swapped out); the data
// directory itself is whole either way, at most with the mark in it.
bool clearStagingLeftovers(const StorePlaces& places, LeftoverClearing& clearing) {
  clearing = LeftoverClearing{};
  for (const char* suffix : {kCompactingSuffix, kLoadingSuffix}) {
    const std::string name = stagingName(places.name, suffix);
    struct stat st;
    if (::fstatat(places.parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Unmarked but bare: a run killed before its mark was whole.
    if (!S_ISDIR(st.st_mode) || (!isMarkedStaging(places.parent.get(), name) && !isBareStaging(places.parent.get(), name))) {
      if (name != places.staging) continue;  // not a leftover, and not in the way
      clearing.stop = LeftoverClearing::Stop::Unmarked;
      clearing.at = places.siblingPath(name);
      return false;
    }
    if (!removeStoreDirectory(places.parent.get(), name, clearing.cause)) {
      clearing.stop = LeftoverClearing::Stop::StagingStuck;
      clearing.at = places.siblingPath(name);
      return false;
    }
    clearing.staging.push_back(places.siblingPath(name));
  }
  // Whole or cut short by a kill, the mark is the staging's own file.
  struct stat mark;
  if (::fstatat(places.data.get(), kStagingMarkName, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode)) {
    if (!removeMark(places.data.get(), clearing.cause)) {
      clearing.stop = LeftoverClearing::Stop::MarkStuck;
      return false;
    }
    clearing.mark = true;
  }
  return true;
}

bool makeStaging(const StorePlaces& places, mode_t mode, UniqueFd& staging, StagingFailure& failure) {
  failure = StagingFailure{};
  const char* name = places.staging.c_str();
  if (::mkdirat(places.parent.get(), name, mode) != 0) {
    failure.error = errno;
    failure.why = "cannot make " + places.stagingPath() + ": " + systemError();
    return false;
  }
  testhooks::killAfter("made");
  staging.reset(::openat(places.parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The mode exactly as asked: mkdir takes the umask off it.
  if (!staging.ok() || ::fchmod(staging.get(), mode) != 0) {
    failure.step = StagingFailure::Step::Open;
    failure.error = errno;
    failure.why = (staging.ok() ? "cannot set the mode of " : "cannot open ") + places.stagingPath() + ": " +
                  systemError();
    staging.reset();
    if (::unlinkat(places.parent.get(), name, AT_REMOVEDIR) != 0) { /* bare: the next run clears it */ }
    return false;
  }
  // The mark first, so that whatever follows is known as staged.
  if (writeStagingMark(staging.get(), places.path, failure.why) && ::fsync(places.parent.get()) == 0) return true;
  failure.step = StagingFailure::Step::Mark;
  if (failure.why.empty()) failure.why = "cannot flush " + places.parentPath + ": " + systemError();
  staging.reset();
  removeStaging(places, failure.left);
  return false;
}

bool markData(const StorePlaces& places, std::string& why) {
  return writeStagingMark(places.data.get(), places.path, why);
}

bool removeMark(int dirFd, std::string& cause) {
  if ((::unlinkat(dirFd, kStagingMarkName, 0) != 0 && errno != ENOENT) || ::fsync(dirFd) != 0) {
    cause = systemError();
    return false;
  }
  return true;
}

bool removeStaging(const StorePlaces& places, std::string& why) {
  return removeStoreDirectory(places.parent.get(), places.staging, why);
}

bool dataStillNamed(const StorePlaces& places) {
  struct stat named, opened;
  return ::fstatat(places.parent.get(), places.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(places.data.get(), &opened) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

bool exchangeWithStaging(const StorePlaces& places, std::string& why, std::string& flushCause) {
  if (::renameat2(places.parent.get(), places.name.c_str(), places.parent.get(), places.staging.c_str(),
                  RENAME_EXCHANGE) != 0) {
    why = systemError();
    return false;
  }
  // The exchange itself must reach the disk before the old store goes.
  if (::fsync(places.parent.get()) != 0) flushCause = systemError();
  return true;
}
