/*
 * Keeps the hashes in an open-addressed table with linear probing, where probe() finds either the
 * value's slot or the free slot that ends its run. It needs a table with at least one free slot,
 * so callers check used_ or grow the table first.
 */
#include "store/index/KeyHashSet.h"

#include <utility>

size_t KeyHashSet::probe(uint64_t value) const {
  const size_t mask = slots_.size() - 1;
  size_t i = value & mask;
  while (slots_[i] != 0 && slots_[i] != value) i = (i + 1) & mask;
  return i;
}

bool KeyHashSet::contains(uint64_t hash) const { return used_ > 0 && slots_[probe(stored(hash))] != 0; }

void KeyHashSet::grow() {
  // The new array is built aside, so a failed allocation leaves the set as it was.
  SlotArray larger(probedSlotCount(used_ + 1, kMaxLoad, 64));
  const size_t mask = larger.size() - 1;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] == 0) continue;
    size_t at = slots_[i] & mask;
    while (larger[at] != 0) at = (at + 1) & mask;
    larger[at] = slots_[i];
  }
  slots_ = std::move(larger);
}

bool KeyHashSet::insert(uint64_t hash) {
  const uint64_t value = stored(hash);
  if (contains(hash)) return false;
  // With 64 slots the limit is 51.2, so the 52nd hash grows the table; an empty table grows at
  // once.
  if (static_cast<double>(used_ + 1) > kMaxLoad * static_cast<double>(slots_.size())) grow();
  // Probed only now, as growing moves the slots.
  slots_[probe(value)] = value;
  ++used_;
  return true;
}

bool KeyHashSet::erase(uint64_t hash) {
  if (used_ == 0) return false;
  const size_t at = probe(stored(hash));
  if (slots_[at] == 0) return false;
  // Simply zeroing the slot could cut later values off from their home slots.
  freeProbedSlot(slots_, at, [](uint64_t used) { return used; });
  --used_;
  return true;
}

void KeyHashSet::clear() {
  slots_ = SlotArray();
  used_ = 0;
}
