/*
 * Sorts a directory's entries into the store's own files and everything else, and builds flushing
 * and removal on that split. Flushing syncs the store files and then the directory; removal
 * deletes the directory only when it holds nothing foreign. Failures return false with the cause
 * in `why`.
 */
#include "store/StoreFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "KVStorage.h"

bool isStoreFileName(const std::string& name) {
  if (name == kMetadataPath) return true;
  // Names must match exactly as to_string prints them: "-7.txt" passes, "07.txt" and "30.txt" do
  // not.
  for (int shard = -29; shard <= 29; ++shard) {
    if (name == std::to_string(shard) + ".txt") return true;
  }
  return false;
}

bool listDirectory(int dirFd, DirectoryListing& listing, std::string& why) {
  // fdopendir takes the descriptor it is given, so it gets a copy.
  int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (dir == nullptr) {
    why = std::strerror(errno);
    if (copy >= 0) ::close(copy);
    return false;
  }
  listing = {};
  // readdir returns null both at the end and on an error; only errno, zeroed first, tells them
  // apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    (isStoreFileName(name) ? listing.storeFiles : listing.unexpected).push_back(name);
  }
  // Saved before closedir, which may overwrite errno.
  const int cause = errno;
  ::closedir(dir);
  if (cause != 0) {
    why = std::strerror(cause);
    return false;
  }
  std::sort(listing.storeFiles.begin(), listing.storeFiles.end());
  std::sort(listing.unexpected.begin(), listing.unexpected.end());
  return true;
}

bool flushDirectory(int dirFd, std::string& why) {
  DirectoryListing listing;
  if (!listDirectory(dirFd, listing, why)) return false;
  for (const std::string& name : listing.storeFiles) {
    // O_NONBLOCK keeps the open from hanging should the name belong to a FIFO.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool flushed = fd >= 0 && ::fsync(fd) == 0;
    if (!flushed) why = name + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (!flushed) return false;
  }
  // The files' own syncs do not cover their names; those persist through the directory's sync.
  if (::fsync(dirFd) != 0) {
    why = std::string("the directory: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool removeStoreDirectory(int parentFd, const std::string& name, std::string& why) {
  // With O_NOFOLLOW a symlink at `name` fails here, so its target is never emptied.
  int dirFd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    why = std::strerror(errno);
    return false;
  }
  DirectoryListing listing;
  bool listed = listDirectory(dirFd, listing, why);
  if (listed && !listing.unexpected.empty()) {
    why = "it holds files that are not the store's:";
    for (const auto& other : listing.unexpected) why += " " + other;
    listed = false;
  }
  // Stops at the first failure; files already unlinked stay gone.
  for (size_t i = 0; listed && i < listing.storeFiles.size(); ++i) {
    if (::unlinkat(dirFd, listing.storeFiles[i].c_str(), 0) != 0) {
      why = listing.storeFiles[i] + ": " + std::strerror(errno);
      listed = false;
    }
  }
  ::close(dirFd);
  if (!listed) return false;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

