// The slots of an open-addressed hash table: a zero-filled array of 64-bit
// words (0 marks a free slot); a large one in pages of its own, mapped from
// the system.
//
// Own pages rather than the heap: when a large table doubles, the old array
// goes straight back to the system instead of staying in the heap as free
// space that the process still holds. Small arrays (below kMappedBytes)
// come from the heap: a page each would cost more than they hold.
#pragma once

#include <cstddef>
#include <cstdint>

// Owns its pages; movable, not copyable. Not thread-safe.
class SlotArray {
 public:
  static constexpr size_t kMappedBytes = 256 * 1024;

  SlotArray() = default;
  // `count` free slots; throws std::bad_alloc when the pages cannot be had.
  explicit SlotArray(size_t count);
  SlotArray(SlotArray&& other) noexcept;
  SlotArray& operator=(SlotArray&& other) noexcept;
  SlotArray(const SlotArray&) = delete;
  SlotArray& operator=(const SlotArray&) = delete;
  ~SlotArray();

  size_t size() const { return count_; }
  uint64_t& operator[](size_t i) { return slots_[i]; }
  uint64_t operator[](size_t i) const { return slots_[i]; }
  // Bytes of the array (whole pages when mapped).
  size_t bytes() const { return bytes_; }

 private:
  void release();

  uint64_t* slots_ = nullptr;
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// Frees used slot `i` of a linearly probed table of a power-of-two size,
// moving later slots of its run back so that every key stays reachable from
// its home slot without passing a free one (no tombstones are left).
// home(slot) gives a used slot's home position, before masking.
template <typename Home>
void freeProbedSlot(SlotArray& slots, size_t i, Home&& home) {
  const size_t mask = slots.size() - 1;
  for (size_t j = (i + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
    const size_t at = home(slots[j]) & mask;
    // Slot j may fill the hole at i unless its home lies cyclically in (i, j].
    const bool homeAfterHole = i <= j ? (i < at && at <= j) : (i < at || at <= j);
    if (!homeAfterHole) {
      slots[i] = slots[j];
      i = j;
    }
  }
  slots[i] = 0;
}

// The slot count of a table that must hold `used` keys at most kMaxLoad
// full: the smallest power of two, at least `minimum`, that does.
size_t probedSlotCount(size_t used, double maxLoad, size_t minimum);
