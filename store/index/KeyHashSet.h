// A set of keys known only by their 64-bit hashes: what the server's index
// remembers of a deleted key. Eight bytes a key (at most twice that with
// the table's slack) instead of the key itself, so that deleted keys cost
// little memory and yet can be told from keys never stored when counting
// them. Two keys of one hash count as one: with 64-bit hashes, about one
// chance in 10^6 for ten million keys, and only a count is ever wrong then
// (keyHash's seed is secret, so no caller can choose keys that share one).
// The hashes hold for this process only: the set is never written down.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/index/SlotArray.h"

// Owns its slots; movable, not copyable. Not thread-safe.
//
// Invariants: slots_ is empty or a power of two long, at most kMaxLoad
// full; a used slot holds stored(hash), never 0; each is reached from its
// home slot (its value & mask) without passing a free slot; no value twice.
class KeyHashSet {
 public:
  // True when the hash was not in the set and now is. Throws std::bad_alloc
  // when memory runs out, the set unchanged.
  bool insert(uint64_t hash);
  // True when the hash was in the set and now is not.
  bool erase(uint64_t hash);
  bool contains(uint64_t hash) const;

  size_t size() const { return used_; }
  size_t slotBytes() const { return slots_.bytes(); }
  void clear();

 private:
  // Fuller than the key tables: a probe here compares the slots themselves,
  // eight to a cache line, and reads nothing else.
  static constexpr double kMaxLoad = 0.8;

  // 0 marks a free slot, so a hash of 0 is kept as 1.
  static uint64_t stored(uint64_t hash) { return hash == 0 ? 1 : hash; }
  size_t probe(uint64_t value) const;
  void grow();

  SlotArray slots_;
  size_t used_ = 0;
};
