// The server's metadata index: every live key of the store and where its
// latest value lies, with the store's totals (StoreStats), built from
// metadata.txt in one load and kept up to date by every committed change.
//
// Memory goes by live keys, not by history: a key's lines cost nothing once
// read, and a deleted key leaves only its 64-bit hash behind (KeyHashSet),
// which is what tells a deleted key from one never stored when counting.
// Both answer every operation alike (no value, nothing to delete), so the
// index hands out records of live keys only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/format/IndexRecord.h"
#include "store/format/MetadataLine.h"
#include "store/format/RecordChecksums.h"
#include "store/index/KeyHashSet.h"
#include "store/index/LiveKeyTable.h"
#include "store/index/StoreStats.h"

class RecordCheck;

// Owns its parts; movable (the source is left empty), not copyable. Not
// thread-safe: its owner keeps calls apart (FileService's rules). load()
// runs threads of its own, each filling its own parts, and returns after
// them.
//
// Invariants: parts_ is empty (the index holds nothing) or kParts long; the
// keys are shared out among the parts by partOfHash(keyHash(key), kParts),
// each key in its own part only; a key is live in its part's table or
// deleted in its part's hash set, never both; stats_ sums what the parts
// hold (liveKeys, deletedKeys, liveRecordBytes) and counts the lines loaded
// and committed since (metadataLines).
class LiveIndex {
 public:
  LiveIndex() = default;
  LiveIndex(LiveIndex&& other) noexcept;
  LiveIndex& operator=(LiveIndex&& other) noexcept;
  LiveIndex(const LiveIndex&) = delete;
  LiveIndex& operator=(const LiveIndex&) = delete;

  // Replaces what the index holds by what `path` says, the last
  // well-formed line of each key winning (forEachWellFormedLine's rule). The
  // file is read once, front to back; where it is large (LoadThreads), the
  // reading thread hands each line to one of several loader threads, which
  // fill the parts. A missing file is a new, empty store. False when the
  // file exists but cannot be read, with `error` (when given) saying why and
  // the index left empty. With `shards`, a live line whose record the
  // shards do not hold (RecordCheck::holds) is passed over like a malformed
  // one: the key's earlier line stands, and no record points into bytes that
  // are not the key's. unsoundLines() counts them. A shard that cannot be
  // read fails the load (RecordCheck::failure() in `error`).
  bool load(const char* path, std::string* error, const RecordCheck* shards = nullptr);
  // The same for `path` relative to the directory `dirFd`.
  bool load(int dirFd, const char* path, std::string* error, const RecordCheck* shards = nullptr);
  // Live lines the last load passed over because their record is not there,
  // and their keys (once per line, in no particular order).
  uint64_t unsoundLines() const { return unsoundLines_; }
  const std::vector<std::string>& unsoundKeys() const { return unsoundKeys_; }
  // A load with `shards` also reads the records' checksums (RecordChecksums):
  // a live line whose record does not match its checksum is unsound too, and
  // each record loaded keeps bits of its checksum (its check tag) for the
  // reads that follow. The live lines applied without a checksum, and what
  // the load found of the checksums file.
  uint64_t uncheckedLines() const { return uncheckedLines_; }
  const ChecksumsSummary& checksums() const { return checksums_; }

  // The record of a live key; nullopt for a key deleted or never stored.
  std::optional<IndexRecord> find(std::string_view key) const;
  // True when the key's latest line is a deletion (by its hash, see KeyHashSet).
  bool isDeleted(std::string_view key) const;

  // After its line is written (and counted, countLine): the key is live with
  // its latest value at `offset`, `valSize` bytes (0 to kMaxValueBytes).
  // Throws std::bad_alloc when memory runs out, the index unchanged.
  // `checkTag`: the bits of the record's checksum a read compares, or 0.
  void setLive(std::string_view key, uint64_t offset, int32_t valSize, uint32_t checkTag = 0);
  // After its line is written: the key is deleted. Throws std::bad_alloc as
  // setLive.
  void setDeleted(std::string_view key);
  // What the index holds of a key, taken just before a setLive that may
  // have to be taken back (restore).
  struct Prior {
    std::optional<IndexRecord> live;
    bool deleted = false;
  };
  Prior prior(std::string_view key) const;
  // Takes back a setLive of the key: the index holds `prior` (taken right
  // before it) again. Allocates nothing, but to remember a key deleted
  // before as deleted again: should that fail, the key is still not live and
  // only the count of deleted keys is one short.
  void restore(std::string_view key, const Prior& prior) noexcept;
  // The key leaves the index as though never loaded: neither live nor
  // deleted, its totals taken back. For owners that want only some keys in
  // memory (the store tool's load).
  void forget(std::string_view key);
  // After a line was appended to the file the index was loaded from.
  void countLine() { ++stats_.metadataLines; }

  void clear();
  size_t size() const { return static_cast<size_t>(stats_.liveKeys); }
  bool empty() const { return stats_.liveKeys == 0; }
  const StoreStats& stats() const { return stats_; }
  // Bytes of every part's slot arrays: the index's memory beside the key
  // blocks, which grow with the live keys alone.
  size_t slotBytes() const;

  // Calls visit(key, record) for every live key, in no particular order.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (const Part& part : parts_) part.live.forEach(visit);
  }

 private:
  // Many small tables rather than one: a table doubles under its owner's
  // lock (the cache mutex), and a part holds only a 64th of the keys, so a
  // doubling while the server serves holds one put for a 64th of the time
  // one table would (under 20 ms at twelve million keys, against over a
  // second). The load's threads take the parts in turn.
  static constexpr size_t kParts = 64;

  struct Part {
    LiveKeyTable live;
    KeyHashSet deleted;
  };
  // Change one part, and the totals of what it holds in `stats`.
  static void applyLive(Part& part, StoreStats& stats, std::string_view key, uint64_t hash, uint64_t offset,
                        int32_t valSize, uint32_t checkTag);
  static void applyDeleted(Part& part, StoreStats& stats, std::string_view key, uint64_t hash);
  // One line of the file, whose key has hash `hash`: applied to its part
  // when well-formed, passed over otherwise.
  // The lines a load applies, and what it passes over, for one thread.
  struct LoadTarget {
    std::vector<Part>& parts;
    StoreStats& stats;
    const RecordCheck* shards;  // nullptr: every well-formed line applies, unchecked
    uint64_t unsound = 0;       // live lines whose record `shards` does not hold
    std::vector<std::string> unsoundKeys;  // their keys
    uint64_t unchecked = 0;    // live lines applied without a checksum
    int dirFd = -1;            // of the checksums file, read with `shards`
    ChecksumsSummary sums;     // what the reading thread found of it
    // The checksums of the lines: the file's with `shards`, none without.
    std::unique_ptr<RecordChecksumReader> checksums() const {
      return shards != nullptr ? std::make_unique<RecordChecksumReader>(dirFd) : std::make_unique<RecordChecksumReader>();
    }
  };
  static void applyLine(LoadTarget& target, std::string_view text, uint64_t hash, std::optional<uint64_t> sum);
  static void applyParsed(LoadTarget& target, const MetadataLine& line, uint64_t hash, std::optional<uint64_t> sum);
  // The two ways of load(): all in the calling thread; or read there and
  // loaded by `loaders` threads, which fails with noThreads set when the
  // threads cannot be had (nothing is then loaded).
  static bool loadInOneThread(int dirFd, const char* path, LoadTarget& target, std::string* error);
  static bool loadInThreads(int dirFd, const char* path, size_t loaders, LoadTarget& target, std::string* error,
                            bool& noThreads);

  Part& partFor(uint64_t hash);
  const Part* partOf(uint64_t hash) const;

  std::vector<Part> parts_;
  StoreStats stats_;
  uint64_t unsoundLines_ = 0;
  uint64_t uncheckedLines_ = 0;
  ChecksumsSummary checksums_;
  std::vector<std::string> unsoundKeys_;
};
