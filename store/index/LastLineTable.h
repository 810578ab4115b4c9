// A hash table from key to IndexRecord for indexes of millions of keys,
// built to make a lookup cost one or two cache misses: open addressing with
// linear probing over slots that hold the key's hash and its record, the
// keys' bytes back to back in one block beside them. A standard unordered
// map costs three or more (bucket, node, the key's own allocation) and over
// a hundred bytes per key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/format/IndexRecord.h"

// Owns its slots and key bytes; keys are never removed. Not thread-safe.
//
// Invariants: slots_.size() is a power of two (or zero) and more than
// kMaxLoad of it stays free; a key's slot is reached from its hash's home
// slot without passing a free one; every used slot's key is
// keys_[keyAt, keyAt + keySize).
class LastLineTable {
 public:
  // The record of `key`, whose hash is `hash` (keyHash of the key, given
  // so that a caller that has it need not hash twice); a new, zero record
  // when the key is new. Valid until the next call.
  IndexRecord& at(std::string_view key, uint64_t hash);
  // The record of `key` when the table holds it, else nullptr; adds nothing.
  // Valid until the next call of at().
  const IndexRecord* find(std::string_view key, uint64_t hash) const;
  IndexRecord* find(std::string_view key, uint64_t hash) {
    return const_cast<IndexRecord*>(static_cast<const LastLineTable&>(*this).find(key, hash));
  }

  size_t size() const { return used_; }

  // Calls visit(key, record) for every key, in no particular order. The
  // key's view is valid while the table lives and is not changed.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (const Slot& slot : slots_) {
      if (slot.keyAt != kFree) visit(std::string_view(keys_.data() + slot.keyAt, slot.keySize), slot.record);
    }
  }

 private:
  static constexpr uint64_t kFree = ~uint64_t{0};
  static constexpr double kMaxLoad = 0.7;

  struct Slot {
    uint64_t hash = 0;
    uint64_t keyAt = kFree;  // kFree: the slot is free
    uint32_t keySize = 0;
    IndexRecord record;
  };

  void grow();

  std::vector<Slot> slots_;
  std::string keys_;  // every key's bytes, back to back
  size_t used_ = 0;
};
