// A data directory's files as they all stood at one moment, for reading a
// store that a server may be serving and compacting meanwhile.
//
// A server's compaction swaps the data directory whole for a new one (a new
// directory inode under the same name) and then removes the old one. A
// reader that opens files by name may get metadata.txt of one store and
// shards of the other, or names that vanish under it. Every file here is
// opened through one descriptor of the directory, and afterwards the name
// is checked to still lead to that directory: then every file was opened
// while it was the current store. While current, the store's files only
// grow, so reading metadata.txt up to its length at opening, and the
// shards through these descriptors, sees one version of the store whatever
// the server does next (a removed file stays readable through them).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/UniqueFd.h"
#include "store/directory/StoreDirectory.h"

namespace storetool {

// Owns its descriptors; not copyable. Filled by open(), then only read.
class StoreSnapshot {
 public:
  // Tries this many times when a compaction swaps the directory while the
  // files are opened: each try takes well under a millisecond, a swap
  // happens once per compaction.
  static constexpr int kMaxTries = 100;

  StoreSnapshot() = default;
  StoreSnapshot(const StoreSnapshot&) = delete;
  StoreSnapshot& operator=(const StoreSnapshot&) = delete;

  // Opens `dir` and its files; false with `why` when it cannot be opened or
  // kept changing under every try.
  bool open(const std::string& dir, std::string& why);

  int dirFd() const { return dir_.get(); }
  // What the directory held when opened.
  const DirectoryListing& listing() const { return listing_; }
  // metadata.txt: false when it was not there (a new, empty store), or not
  // a regular file that could be opened (`metadataError` then says why).
  bool hasMetadata() const { return metadata_.get() >= 0; }
  const std::string& metadataError() const { return metadataError_; }
  // A name that opens the same metadata file again, removed or not.
  std::string metadataPath() const;
  // Its length when opened: the part of it this snapshot reads.
  uint64_t metadataLength() const { return metadataLength_; }
  // A name that opens the records' checksums file as it was opened after
  // metadata.txt (its entries go in before their lines), or nullptr when it
  // was not there or not a regular file.
  const char* checksumsPath() const { return checksumsPath_.empty() ? nullptr : checksumsPath_.c_str(); }
  // The descriptor of the shard `name` opened with the rest, -1 when it was
  // not a regular file that could be opened (openError() then says what).
  int shardFd(const std::string& name) const;
  uint64_t shardLength(const std::string& name) const;
  const std::string& openError(const std::string& name) const;

 private:
  struct Shard {
    UniqueFd fd;
    uint64_t length = 0;
    std::string error;  // empty when fd is a regular file
  };
  // One try: opens everything anew; false when a file could not be opened
  // for a reason that no retry mends (`why` set).
  bool openOnce(const std::string& dir, std::string& why);
  bool stillNamed(const std::string& dir) const;

  UniqueFd dir_;
  DirectoryListing listing_;
  UniqueFd metadata_;
  std::string metadataError_;
  uint64_t metadataLength_ = 0;
  UniqueFd checksums_;
  std::string checksumsPath_;
  std::map<std::string, Shard> shards_;  // by name, shards of listing_ only
};

}  // namespace storetool
