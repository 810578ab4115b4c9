/*
 * Sorts a directory's entries into store files, the staging mark and everything else, and builds
 * flushing and removal on that one listing. listDirectory fills the lists; flushDirectory,
 * isBareStaging and removeStoreDirectory act on them, so a name that isStoreFileName does not know
 * is left unflushed and blocks removal. Entries are reached through directory descriptors, so a
 * rename of a directory further up does not redirect the work.
 */
#include "store/directory/StoreDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/directory/StagingMark.h"
#include "store/format/RecordChecksums.h"
#include "store/format/StoreFileNames.h"

namespace {

// A directory's entries but "." and "..", unsorted; false with `why`.
bool readEntries(int dirFd, std::vector<std::string>& names, std::string& why) {
  // fdopendir takes the descriptor it is given, so it gets a copy.
  int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (dir == nullptr) {
    why = std::strerror(errno);
    // fdopendir takes ownership only when it succeeds, so the copy is still to be closed here,
    // after errno has been read.
    if (copy >= 0) ::close(copy);
    return false;
  }
  // readdir returns null both at the end and on an error; errno, cleared beforehand, is what tells
  // a complete list from a broken one.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int cause = errno;
  ::closedir(dir);
  if (cause != 0) {
    why = std::strerror(cause);
    return false;
  }
  return true;
}

bool isRealDirectory(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A directory under a store file's name, and what it holds: none of it is
// the store's, and none of it may go with the store when it is swapped out.
void listForeignDirectory(int dirFd, const std::string& name, std::vector<std::string>& unexpected) {
  // Goes in before the directory is opened, so that an empty or unreadable one still makes the
  // listing hold something unexpected.
  unexpected.push_back(name + "/");
  int inner = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) return;
  std::vector<std::string> names;
  std::string why;
  if (readEntries(inner, names, why)) {
    for (const std::string& entry : names) unexpected.push_back(name + "/" + entry);
  }
  ::close(inner);
}

}  // namespace

bool listDirectory(int dirFd, DirectoryListing& listing, std::string& why) {
  listing = {};
  std::vector<std::string> names;
  if (!readEntries(dirFd, names, why)) return false;
  for (std::string& name : names) {
    if (name == kStagingMarkName) {
      listing.marked = true;
    } else if (!isStoreFileName(name)) {
      listing.unexpected.push_back(std::move(name));
    } else {
      // Such a name lands in both lists: a directory "x" holding "y" gives "x" in storeFiles and
      // "x/", "x/y" in unexpected, and the latter make removeStoreDirectory refuse.
      if (isRealDirectory(dirFd, name)) listForeignDirectory(dirFd, name, listing.unexpected);
      listing.storeFiles.push_back(std::move(name));
    }
  }
  std::sort(listing.storeFiles.begin(), listing.storeFiles.end());
  std::sort(listing.unexpected.begin(), listing.unexpected.end());
  return true;
}

bool flushDirectory(int dirFd, std::string& why) {
  DirectoryListing listing;
  if (!listDirectory(dirFd, listing, why)) return false;
  std::vector<std::string> names = listing.storeFiles;
  if (listing.marked) names.push_back(kStagingMarkName);
  for (const std::string& name : names) {
    // O_NONBLOCK matters because storeFiles goes by name and not by type: opening a FIFO must not
    // wait for a writer.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool flushed = fd >= 0 && ::fsync(fd) == 0;
    if (!flushed) why = name + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (!flushed) return false;
  }
  if (::fsync(dirFd) != 0) {
    why = std::string("the directory: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool isMarkedStaging(int parentFd, const std::string& name) {
  int dirFd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return false;
  const bool marked = hasStagingMark(dirFd);
  ::close(dirFd);
  return marked;
}

bool isBareStaging(int parentFd, const std::string& name) {
  int dirFd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return false;
  DirectoryListing listing;
  std::string why;
  // listing.marked is not consulted, so a mark cut short, which isMarkedStaging rejects, still
  // leaves the directory bare. A directory that cannot be listed is not bare.
  const bool bare = listDirectory(dirFd, listing, why) && listing.storeFiles.empty() && listing.unexpected.empty();
  ::close(dirFd);
  return bare;
}

bool removeStoreDirectory(int parentFd, const std::string& name, std::string& why) {
  int dirFd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    why = std::strerror(errno);
    return false;
  }
  DirectoryListing listing;
  // From here on `listed` means "go on": it turns false on a failed listing, a foreign entry or a
  // failed unlink, and each of these skips the remaining deletions and the rmdir.
  bool listed = listDirectory(dirFd, listing, why);
  if (listed && !listing.unexpected.empty()) {
    why = "it holds files that are not the store's:";
    for (const auto& other : listing.unexpected) why += " " + other;
    listed = false;
  }
  // The mark goes last: a run stopped half-way leaves a directory that the
  // next one still knows as its own.
  if (listing.marked) listing.storeFiles.push_back(kStagingMarkName);
  for (size_t i = 0; listed && i < listing.storeFiles.size(); ++i) {
    if (::unlinkat(dirFd, listing.storeFiles[i].c_str(), 0) != 0) {
      why = listing.storeFiles[i] + ": " + std::strerror(errno);
      listed = false;
    }
  }
  ::close(dirFd);
  if (!listed) return false;
  // The rmdir fails on a directory that is not empty, so an entry that appeared after the listing
  // survives and is reported.
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

