// The memory of a key table's small blocks (LiveKeyTable), in chunks of
// pages of its own mapped from the system rather than one heap block each.
//
// An index built while other work allocates (a compaction reads every live
// value as it builds the new one) would otherwise interleave its blocks with
// that work's in the heap: once the work and the old index are freed, every
// page still holds a few live blocks, and none goes back to the system. In
// chunks of their own the blocks of one table lie together, and a table that
// goes (the old index after a compaction) returns its pages whole. A chunk's
// pages are resident only once written, so a table of a few keys holds a
// few pages.
#pragma once

#include <cstddef>
#include <vector>

// Owns its chunks; movable, not copyable. Not thread-safe.
//
// Invariants: every block handed out and not given back lies in one chunk of
// chunks_, at an 8-byte boundary, kGrain * n bytes long for its class n;
// free_[n] heads a list of the blocks of class n given back, each holding the
// next one's address in its first 8 bytes; [next_, end_) is the unused tail
// of the last chunk.
class KeyBlockPool {
 public:
  static constexpr size_t kChunkBytes = 256 * 1024;
  static constexpr size_t kGrain = 8;
  static constexpr size_t kLargestBlock = 512;

  KeyBlockPool() = default;
  KeyBlockPool(KeyBlockPool&& other) noexcept;
  KeyBlockPool& operator=(KeyBlockPool&& other) noexcept;
  KeyBlockPool(const KeyBlockPool&) = delete;
  KeyBlockPool& operator=(const KeyBlockPool&) = delete;
  ~KeyBlockPool();

  // A block of `bytes` (1 to kLargestBlock); throws std::bad_alloc when no
  // chunk can be had.
  void* allocate(size_t bytes);
  // Gives back a block that allocate(bytes) handed out, for reuse.
  void release(void* block, size_t bytes);
  // Every chunk back to the system; every block handed out is gone.
  void clear();

 private:
  static size_t classOf(size_t bytes) { return (bytes + kGrain - 1) / kGrain; }

  std::vector<void*> chunks_;
  std::vector<void*> free_ = std::vector<void*>(kLargestBlock / kGrain + 1, nullptr);
  char* next_ = nullptr;
  char* end_ = nullptr;
};
