// A layer under the file calls of a test program that knows what a machine
// crash would keep of a directory: per file, the length last synced (fsync
// or fdatasync), and which names the directory held when it was last
// synced. At chosen moments it makes "crash images" of the directory from
// that knowledge: each file cut to its synced length, or with its unsynced
// tail kept in part or replaced by zeros, or each file one of those at
// random; a name made since the directory's last sync removed (or, in the
// other variants, sometimes kept).
//
// The program that links CrashFiles.cpp defines write, pwrite, ftruncate,
// truncate, fsync, fdatasync, unlink and renameat2 itself, so every such call of the
// store (linked in statically) comes here first, however the store's code
// is structured. Calls on the watched directory's files are serialised by
// the layer's lock, and each is a possible crash point: the hook runs with
// the lock held, before the call, so an image taken there is one instant.
// Syncs are recorded, never made: the images stand in for the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kvtest {

struct CrashImage {
  std::map<std::string, std::string> files;  // name -> bytes, as a crash leaves them
  std::map<std::string, uint64_t> synced;    // name -> bytes synced (for the names kept)
};

enum class CrashVariant {
  SyncedOnly,  // every file cut to its synced length, unsynced names gone
  TailInPart,  // a random part of each unsynced tail kept; an unsynced name kept at times
  TailZeroed,  // a random length of each unsynced tail kept as zeros
  Mixed,       // each file one of the three above, at random
};
const char* describe(CrashVariant variant);

class CrashFiles {
 public:
  // Watches the directory `path` (no other); what it holds now counts as
  // synced. `hook` is called at each crash point with the lock held: it
  // may call capture() and must make no file call of the watched directory.
  static void watch(const std::string& path, std::function<void()> hook = nullptr);
  // Stops watching; no hook runs after it returns.
  static void unwatch();
  // The `n`-th sync from now on (from 1) of a watched file or of the
  // directory fails with EIO, recorded as not made; 0: none fails.
  static void failSync(size_t n);
  // Syncs of watched files and of the directory since watch().
  static size_t syncCount();
  // The image a crash would leave now; only from within the hook.
  static CrashImage capture(CrashVariant variant, std::mt19937& random);

  // `hook` is called with the lock held before each renameat2 while
  // watching, with both paths made absolute (a swap of two directories).
  static void onExchange(std::function<void(const std::string& from, const std::string& to)> hook);
  // What of the directory `path` a crash could lose now: each name it holds
  // that was not there at its last sync, each file longer than when last
  // synced; only from within a hook.
  static std::vector<std::string> unsyncedIn(const std::string& path);
};

// Writes the image's files into the empty directory `path`.
void writeImage(const CrashImage& image, const std::string& path);

}  // namespace kvtest
