#include "store/StagedSwap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/StoreFiles.h"

namespace {

std::string systemError() { return std::strerror(errno); }

}  // namespace

std::string StorePlaces::stagingPath() const { return path.substr(0, path.size() - name.size()) + staging; }

bool findStorePlaces(const std::string& dir, StorePlaces& places, std::string& why) {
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

bool clearStagingLeftovers(const StorePlaces& places, bool& cleared, std::string& why) {
  cleared = false;
  struct stat st;
  if (::fstatat(places.parent.get(), places.staging.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!S_ISDIR(st.st_mode)) {
    why = "cannot clear " + places.stagingPath() + " left by an earlier run: not a directory";
    return false;
  }
  if (!removeStoreDirectory(places.parent.get(), places.staging, why)) {
    why = "cannot clear " + places.stagingPath() + " left by an earlier run: " + why;
    return false;
  }
  cleared = true;
  return true;
}

bool makeStaging(const StorePlaces& places, UniqueFd& staging, std::string& why) {
  struct stat dataStat;
  if (::fstat(places.data.get(), &dataStat) != 0 ||
      ::mkdirat(places.parent.get(), places.staging.c_str(), dataStat.st_mode & 07777) != 0) {
    why = "cannot make " + places.stagingPath() + ": " + systemError();
    return false;
  }
  staging.reset(::openat(places.parent.get(), places.staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!staging.ok()) {
    why = "cannot open " + places.stagingPath() + ": " + systemError();
    if (::unlinkat(places.parent.get(), places.staging.c_str(), AT_REMOVEDIR) != 0) { /* the next run clears it */ }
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

bool exchangeWithStaging(const StorePlaces& places, std::string& why, std::string& warning) {
  if (::renameat2(places.parent.get(), places.name.c_str(), places.parent.get(), places.staging.c_str(),
                  RENAME_EXCHANGE) != 0) {
    why = systemError();
    return false;
  }
  // The exchange itself must reach the disk before the old store goes.
  if (::fsync(places.parent.get()) != 0) warning = "cannot flush " + places.path + "'s parent: " + systemError();
  return true;
}
