/*
 * Stands in for the C library's calls that write, cut, remove, sync and exchange files, so that a
 * test can see what a power loss at any such call on a watched directory could leave behind.
 * `watch` takes the directory's present content as durable; from then on a change to a file
 * directly in it first runs the hook, and syncs are recorded instead of reaching the disk. From
 * inside the hook, `capture` combines those records with the files' current bytes into an image,
 * which `writeImage` lays out in another directory for a reload. One mutex-guarded `Layer` holds
 * the shared state until `unwatch`.
 */
#include "CrashFiles.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "TestSupport.h"

namespace kvtest {
namespace {

using FileId = std::pair<dev_t, ino_t>;

// The layer's state. `watching` is read without the lock, to let calls on
// other files through quickly; everything else is guarded by `mutex`.
struct Layer {
  std::atomic<bool> watching{false};
  std::mutex mutex;
  std::string dir;  // the watched directory, resolved
  FileId dirId{};
  // A file without an entry counts as never synced.
  std::map<FileId, uint64_t> synced;  // length last synced, by file
  std::map<FileId, std::set<std::string>> dirNames;  // what each directory held at its last sync
  // Both hooks run with `mutex` held, so they must not call `syncCount`, `failSync` or `unwatch`,
  // nor change or sync a watched file: each would lock the mutex a second time.
  std::function<void()> hook;
  std::function<void(const std::string&, const std::string&)> exchangeHook;
  size_t syncs = 0;
  size_t failAt = 0;  // the sync count that fails; 0: none
};

Layer& layer() {
  static Layer* theLayer = new Layer;  // never destroyed: calls may come during exit
  return *theLayer;
}

// RTLD_NEXT finds the definition after this one in the search order, the library's own; a plain
// call by name would come straight back to the wrapper. `Fn` must match the real signature, as the
// cast cannot check it.
template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Gives an empty string on failure, which equals no watched directory. An already unlinked file
// still has the right parent here, since the kernel only appends a mark to its last component.
std::string pathOf(int fd) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
  return n <= 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// What a descriptor is to the layer.
enum class Kind { Other, Directory, File };

// The outcome `Other` sends a call straight to the system, so a bad descriptor still gets its
// error from the real call. `id` may be null, and is filled only for `File`.
Kind kindOf(int fd, FileId* id) {
  Layer& l = layer();
  struct stat st;
  if (::fstat(fd, &st) != 0) return Kind::Other;
  const FileId fileId{st.st_dev, st.st_ino};
  if (S_ISDIR(st.st_mode)) return fileId == l.dirId ? Kind::Directory : Kind::Other;
  if (!S_ISREG(st.st_mode)) return Kind::Other;
  if (parentOf(pathOf(fd)) != l.dir) return Kind::Other;
  if (id != nullptr) *id = fileId;
  return Kind::File;
}

// True when `path`, as the store names it (relative to the working
// directory, or absolute), lies directly in the watched directory.
bool isWatchedPath(const char* path) {
  std::string full = path;
  if (full.empty()) return false;
  if (full[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return false;
    full = std::string(cwd) + "/" + full;
  }
  return parentOf(full) == layer().dir;
}

// A directory that cannot be opened gives an empty list, just as an empty one does.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// A sync of a regular file or a directory while watching: recorded (of any
// directory, not only the watched one, so that unsyncedIn can answer for a
// directory the store makes), or failed as asked. Any other goes to the system.
int recordSync(int fd, int (*realSync)(int)) {
  Layer& l = layer();
  if (!l.watching) return realSync(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return realSync(fd);
  const FileId id{st.st_dev, st.st_ino};
  const std::string path = pathOf(fd);
  std::lock_guard<std::mutex> lock(l.mutex);
  const bool watched = S_ISDIR(st.st_mode) ? id == l.dirId : parentOf(path) == l.dir;
  // The hook comes before any record is made, so an image captured here shows the state in which
  // this sync has not yet happened.
  if (watched && l.hook) l.hook();
  // Syncs outside the watched directory count too. A failed sync leaves the records alone, so its
  // bytes stay unsynced for later images.
  if (++l.syncs == l.failAt) {
    errno = EIO;
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    auto& names = l.dirNames[id];
    // Starting afresh drops names removed since the last sync; a file made later under such a name
    // must wait for another directory sync to count as named.
    names.clear();
    for (const std::string& name : namesIn(path)) names.insert(name);
  } else {
    // The length when this sync began is on the disk once it returns; a
    // sync of the same file by another thread may have begun later, at a
    // greater length, and be recorded first.
    uint64_t& synced = l.synced[id];
    synced = std::max(synced, static_cast<uint64_t>(st.st_size));
  }
  return 0;
}

// Runs a change of a watched file under the lock, after the crash point.
template <typename Call>
auto guarded(bool watched, Call call) -> decltype(call()) {
  Layer& l = layer();
  if (!watched) return call();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.hook) l.hook();
  return call();
}

// Testing the flag first spares every call the fstat and readlink while nothing is watched.
bool watchedFd(int fd) { return layer().watching && kindOf(fd, nullptr) == Kind::File; }
bool watchedName(const char* path) { return layer().watching && isWatchedPath(path); }

// A file cut below its synced length may come back at either length; the
// image takes the shorter.
void clampSynced(const char* path) {
  Layer& l = layer();
  struct stat st;
  if (::stat(path, &st) != 0) return;
  auto it = l.synced.find(FileId{st.st_dev, st.st_ino});
  if (it != l.synced.end() && it->second > static_cast<uint64_t>(st.st_size)) it->second = st.st_size;
}

}  // namespace

const char* describe(CrashVariant variant) {
  switch (variant) {
    case CrashVariant::SyncedOnly:
      return "synced-only";
    case CrashVariant::TailInPart:
      return "tail-in-part";
    case CrashVariant::TailZeroed:
      return "tail-zeroed";
    case CrashVariant::Mixed:
      return "mixed";
  }
  return "?";
}

void CrashFiles::watch(const std::string& path, std::function<void()> hook) {
  Layer& l = layer();
  char resolved[PATH_MAX];
  // The paths read from /proc are resolved, so the stored one must be as well. Both throws come
  // before any state changes, leaving an earlier watch intact.
  if (::realpath(path.c_str(), resolved) == nullptr) throw std::runtime_error("cannot resolve " + path);
  struct stat st;
  if (::stat(resolved, &st) != 0) throw std::runtime_error("cannot stat " + path);
  std::lock_guard<std::mutex> lock(l.mutex);
  l.dir = resolved;
  l.dirId = FileId{st.st_dev, st.st_ino};
  l.synced.clear();
  l.dirNames.clear();
  for (const std::string& name : namesIn(l.dir)) {
    struct stat file;
    if (::stat((l.dir + "/" + name).c_str(), &file) == 0) l.synced[FileId{file.st_dev, file.st_ino}] = file.st_size;
    l.dirNames[l.dirId].insert(name);
  }
  l.hook = std::move(hook);
  l.syncs = 0;
  l.failAt = 0;
  // Set last, because calls test the flag without the lock and then rely on `dir` and `dirId`.
  l.watching = true;
}

// Counts and records stay readable until the next `watch`. A call that saw the flag set may still
// be waiting for the lock, which is why the hooks are tested for null before use.
void CrashFiles::unwatch() {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.watching = false;
  l.hook = nullptr;
  l.exchangeHook = nullptr;
}

// `watch` leaves this hook in place, so it can be set before or after watching begins; `unwatch`
// drops it.
void CrashFiles::onExchange(std::function<void(const std::string&, const std::string&)> hook) {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.exchangeHook = std::move(hook);
}

// An entry missing from the directory's last sync is reported for its name alone. A regular file
// never synced is reported for its bytes even when empty, and subdirectories are checked by name
// only.
std::vector<std::string> CrashFiles::unsyncedIn(const std::string& path) {
  Layer& l = layer();  // the caller, a hook, holds the lock
  std::vector<std::string> unsynced;
  struct stat dir;
  if (::stat(path.c_str(), &dir) != 0) return {path + " (not there)"};
  const auto names = l.dirNames.find(FileId{dir.st_dev, dir.st_ino});
  for (const std::string& name : namesIn(path)) {
    struct stat st;
    if (::stat((path + "/" + name).c_str(), &st) != 0) continue;
    if (names == l.dirNames.end() || names->second.count(name) == 0) {
      unsynced.push_back(name + " (its name)");
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const auto synced = l.synced.find(FileId{st.st_dev, st.st_ino});
    if (synced == l.synced.end() || synced->second < static_cast<uint64_t>(st.st_size)) {
      unsynced.push_back(name + " (its bytes)");
    }
  }
  return unsynced;
}

void CrashFiles::failSync(size_t n) {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.mutex);
  // Counted from now: after 5 syncs, `failSync(2)` stores 7, so the sixth succeeds and the seventh
  // fails, once, as the count only grows.
  l.failAt = n == 0 ? 0 : l.syncs + n;
}

size_t CrashFiles::syncCount() {
  Layer& l = layer();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.syncs;
}

// Only files present now are considered, so a removal counts as durable at once.
CrashImage CrashFiles::capture(CrashVariant variant, std::mt19937& random) {
  Layer& l = layer();  // the caller, the hook, holds the lock
  CrashImage image;
  for (const std::string& name : namesIn(l.dir)) {
    const std::string path = l.dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string bytes = readFile(path);
    CrashVariant fate = variant;
    // Each file draws its own fate. The cast needs the three plain variants to have the values 0
    // to 2.
    if (variant == CrashVariant::Mixed) fate = static_cast<CrashVariant>(random() % 3);
    const bool named = l.dirNames[l.dirId].count(name) != 0;
    auto it = l.synced.find(FileId{st.st_dev, st.st_ino});
    // Without a synced name even synced bytes count for nothing. The cap at the current size keeps
    // the subtraction for `tail` from wrapping around.
    uint64_t synced = named && it != l.synced.end() ? std::min<uint64_t>(it->second, bytes.size()) : 0;
    // A file whose name was not synced is always lost under `SyncedOnly`, and otherwise about half
    // the time.
    if (!named && (fate == CrashVariant::SyncedOnly || random() % 2 == 0)) continue;
    const uint64_t tail = bytes.size() - synced;
    // With 100 bytes of which 60 are synced, `tail` is 40 and `kept` falls between 0 and 40, so
    // the file comes back 60 to 100 bytes long. `TailZeroed` blanks the kept part, as when the new
    // length reached the disk but the data did not.
    const uint64_t kept = fate == CrashVariant::SyncedOnly ? 0 : random() % (tail + 1);
    if (fate == CrashVariant::TailZeroed) std::fill(bytes.begin() + synced, bytes.begin() + synced + kept, '\0');
    bytes.resize(synced + kept);
    image.synced[name] = synced;
    image.files[name] = std::move(bytes);
  }
  return image;
}

// The directory must exist. Files of the same name are replaced and others stay, so an exact image
// needs an empty directory.
void writeImage(const CrashImage& image, const std::string& path) {
  for (const auto& [name, bytes] : image.files) {
    std::ofstream out(path + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write the image's " + name);
  }
}

}  // namespace kvtest

using kvtest::guarded;
using kvtest::watchedFd;
using kvtest::watchedName;

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto realWrite = kvtest::real<ssize_t (*)(int, const void*, size_t)>("write");
  return guarded(watchedFd(fd), [&] { return realWrite(fd, data, size); });
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto realPwrite = kvtest::real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return guarded(watchedFd(fd), [&] { return realPwrite(fd, data, size, offset); });
}

extern "C" int ftruncate(int fd, off_t length) {
  static const auto realFtruncate = kvtest::real<int (*)(int, off_t)>("ftruncate");
  const bool watched = watchedFd(fd);
  // `watched` is settled once, before the lock, and serves both the hook and the record. The link
  // under /proc hands `clampSynced` a path to the open file, whatever its name is by now.
  return guarded(watched, [&] {
    const int result = realFtruncate(fd, length);
    if (watched && result == 0) {
      char link[64];
      std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
      kvtest::clampSynced(link);
    }
    return result;
  });
}

extern "C" int truncate(const char* path, off_t length) {
  static const auto realTruncate = kvtest::real<int (*)(const char*, off_t)>("truncate");
  const bool watched = watchedName(path);
  return guarded(watched, [&] {
    const int result = realTruncate(path, length);
    if (watched && result == 0) kvtest::clampSynced(path);
    return result;
  });
}

// The hook runs while the file is still there, so an image taken at this point contains it.
extern "C" int unlink(const char* path) {
  static const auto realUnlink = kvtest::real<int (*)(const char*)>("unlink");
  return guarded(watchedName(path), [&] { return realUnlink(path); });
}

extern "C" int fsync(int fd) {
  static const auto realFsync = kvtest::real<int (*)(int)>("fsync");
  return kvtest::recordSync(fd, realFsync);
}

// Treated exactly like fsync, sharing its count and its planned failure.
extern "C" int fdatasync(int fd) {
  static const auto realFdatasync = kvtest::real<int (*)(int)>("fdatasync");
  return kvtest::recordSync(fd, realFdatasync);
}

// Runs the exchange hook alone, before the names change and whatever `flags` says. Holding the
// lock there is what allows the hook to call `unsyncedIn`. Synced lengths are kept by inode, so
// they follow a file to its new name.
extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) {
  static const auto realRenameat2 = kvtest::real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  kvtest::Layer& l = kvtest::layer();
  if (!l.watching) return realRenameat2(oldDir, oldPath, newDir, newPath, flags);
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.exchangeHook) {
    auto full = [](int dir, const char* path) {
      return path[0] == '/' ? std::string(path) : kvtest::pathOf(dir) + "/" + path;
    };
    l.exchangeHook(full(oldDir, oldPath), full(newDir, newPath));
  }
  return realRenameat2(oldDir, oldPath, newDir, newPath, flags);
}
