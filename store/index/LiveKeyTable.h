// The server's table of live keys: for each, where its latest value lies.
// Built for millions of keys in little memory: each key's bytes are held
// once, in one small block with its record (8 bytes of offset and check
// tag, one of
// value size, one of key size: 24 bytes for a 13-byte key, in the table's
// own chunks: KeyBlockPool), and the table itself is an open-addressed
// array of 8-byte slots, each the block's address with 16 bits of the key's
// hash above it, so that a probe passes other keys without reading their
// blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/format/IndexRecord.h"
#include "store/index/KeyBlockPool.h"
#include "store/index/KeyHash.h"
#include "store/index/SlotArray.h"

// Owns its key blocks; movable, not copyable. Not thread-safe.
//
// Invariants: slots_ is empty or a power of two long, at most kMaxLoad full;
// a used slot is (tag << 48) | address of its key's block, the tag being
// bits 32 to 47 of keyHash(key); each key is reached from its home slot
// (keyHash(key) & mask) without passing a free slot; no key is held twice;
// used_ counts the used slots. Every record held is live (deleted false).
class LiveKeyTable {
 public:
  LiveKeyTable() = default;
  LiveKeyTable(LiveKeyTable&& other) noexcept;
  LiveKeyTable& operator=(LiveKeyTable&& other) noexcept;
  LiveKeyTable(const LiveKeyTable&) = delete;
  LiveKeyTable& operator=(const LiveKeyTable&) = delete;
  ~LiveKeyTable();

  // The key's record, whose hash is `hash` (keyHash(key)); nullopt when the
  // table does not hold the key.
  std::optional<IndexRecord> find(std::string_view key, uint64_t hash) const;

  // What set() replaced.
  struct Replaced {
    bool inserted = false;        // the key was new to the table
    int32_t previousValSize = 0;  // otherwise, its record's val_size before
  };
  // Makes the key's record (offset, valSize, checkTag); valSize from 0 to
  // 255, the key at most 255 bytes. The check tag is kept in the offset's
  // top bits while the offset is below 2^40, and dropped (0) beyond: find()
  // then answers 0 for it. Throws std::bad_alloc when memory runs out, the
  // table unchanged.
  Replaced set(std::string_view key, uint64_t hash, uint64_t offset, int32_t valSize, uint32_t checkTag = 0);

  // Takes the key out; its record's val_size when it was held.
  std::optional<int32_t> erase(std::string_view key, uint64_t hash);

  size_t size() const { return used_; }
  // Bytes of the slot array (the key blocks come on top: 10 bytes and the
  // key's own for each key, rounded up to 8).
  size_t slotBytes() const { return slots_.bytes(); }
  void clear();

  // Calls visit(key, record) for every key, in no particular order. Neither
  // may be kept past a change of the table.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] != 0) visit(keyOf(slots_[i]), recordOf(slots_[i]));
    }
  }

 private:
  static constexpr double kMaxLoad = 0.75;

  static std::string_view keyOf(uint64_t slot);
  IndexRecord recordOf(uint64_t slot) const;
  // The record's first word for `offset` and `checkTag` (see the .cpp);
  // may add a far offset, and throw std::bad_alloc then.
  uint64_t wordOf(uint64_t offset, uint32_t checkTag);
  // The slot holding the key, or the free slot where it would go.
  size_t probe(std::string_view key, uint64_t hash) const;
  void grow();
  void freeBlocks();

  KeyBlockPool blocks_;  // every used slot's block; declared first, so it goes last
  SlotArray slots_;
  size_t used_ = 0;
  // Offsets of 2^63 and more, which no record has but a hand-made line may
  // name, by place, and their places: kept apart so that the word of every
  // other record holds its check tag. Kept until clear().
  std::vector<uint64_t> farOffsets_;
  std::unordered_map<uint64_t, uint64_t> farPlaces_;
};
