/*
 * Hands out small blocks by advancing through mapped chunks, and keeps returned blocks in one free
 * list per size class. allocate() tries the list of the class first, then the tail of the newest
 * chunk, then maps another chunk. Single blocks never go back to the system; only clear() unmaps,
 * and the destructor and move assignment go through it.
 */
#include "store/index/KeyBlockPool.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

KeyBlockPool::KeyBlockPool(KeyBlockPool&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      free_(std::exchange(other.free_, std::vector<void*>(kLargestBlock / kGrain + 1, nullptr))),
      next_(std::exchange(other.next_, nullptr)),
      end_(std::exchange(other.end_, nullptr)) {
  other.chunks_.clear();
}

KeyBlockPool& KeyBlockPool::operator=(KeyBlockPool&& other) noexcept {
  if (this != &other) {
    clear();
    std::swap(chunks_, other.chunks_);
    std::swap(free_, other.free_);
    next_ = std::exchange(other.next_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
  }
  return *this;
}

KeyBlockPool::~KeyBlockPool() { clear(); }

void* KeyBlockPool::allocate(size_t bytes) {
  if (bytes == 0 || bytes > kLargestBlock) throw std::bad_alloc();
  // Sizes round up to 8 bytes: 13 bytes fall in class 2 and take 16.
  const size_t n = classOf(bytes);
  if (void* reused = free_[n]) {
    // Pops the head: the block's first 8 bytes hold the next free block's address, which becomes
    // the new head.
    std::memcpy(&free_[n], reused, sizeof(void*));
    return reused;
  }
  const size_t size = n * kGrain;
  // A tail too short for this block is abandoned when a new chunk starts, which loses at most 504
  // bytes.
  if (next_ == nullptr || static_cast<size_t>(end_ - next_) < size) {
    chunks_.reserve(chunks_.size() + 1);  // may throw before a chunk is mapped
    void* chunk = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) throw std::bad_alloc();
    chunks_.push_back(chunk);
    next_ = static_cast<char*>(chunk);
    end_ = next_ + kChunkBytes;
  }
  void* block = next_;
  next_ += size;
  return block;
}

void KeyBlockPool::release(void* block, size_t bytes) {
  // `bytes` must round to the class the block was allocated in, or a later allocate() could hand
  // out a block that is too short.
  const size_t n = classOf(bytes);
  std::memcpy(block, &free_[n], sizeof(void*));
  free_[n] = block;
}

void KeyBlockPool::clear() {
  for (void* chunk : chunks_) ::munmap(chunk, kChunkBytes);
  chunks_.clear();
  // The lists point into the chunks just unmapped, so they must be emptied too.
  std::fill(free_.begin(), free_.end(), nullptr);
  next_ = end_ = nullptr;
}
