/*
 * Both lookups probe from the hash's home slot to the key or the first free slot, so they end only
 * because at() grows the table before it can fill.
 */
#include "store/index/LastLineTable.h"

#include <cstring>
#include <utility>

void LastLineTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot());
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.keyAt == kFree) continue;
    // The keys are already distinct, so the first free slot will do; keyAt stays right because
    // keys_ is not touched.
    size_t i = slot.hash & mask;
    while (slots_[i].keyAt != kFree) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

const IndexRecord* LastLineTable::find(std::string_view key, uint64_t hash) const {
  // Before the first at() there are no slots, and the mask would wrap round.
  if (used_ == 0) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.keyAt == kFree) return nullptr;
    if (slot.hash == hash && slot.keySize == key.size() &&
        (key.empty() || std::memcmp(keys_.data() + slot.keyAt, key.data(), key.size()) == 0)) {
      return &slot.record;
    }
  }
}

IndexRecord& LastLineTable::at(std::string_view key, uint64_t hash) {
  // With 1024 slots the limit is 716.8: once 716 keys are in, the next call doubles the table,
  // even for a key it holds.
  if (static_cast<double>(used_ + 1) > kMaxLoad * static_cast<double>(slots_.size())) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.keyAt == kFree) {
      slot.hash = hash;
      slot.keyAt = keys_.size();
      slot.keySize = static_cast<uint32_t>(key.size());
      keys_.append(key);
      ++used_;
      return slot.record;
    }
    if (slot.hash == hash && slot.keySize == key.size() &&
        (key.empty() || std::memcmp(keys_.data() + slot.keyAt, key.data(), key.size()) == 0)) {
      return slot.record;
    }
  }
}
