/*
 * Allocates zeroed slot arrays, from the heap when small and by mmap when large, and returns each
 * the way it came. The byte count alone records which way that was, so moves carry it along with
 * the pointer and leave the source empty.
 */
#include "store/index/SlotArray.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <utility>

SlotArray::SlotArray(size_t count) {
  if (count == 0) return;
  if (count > SIZE_MAX / sizeof(uint64_t)) throw std::bad_alloc();
  if (count * sizeof(uint64_t) < kMappedBytes) {
    slots_ = static_cast<uint64_t*>(std::calloc(count, sizeof(uint64_t)));
    if (slots_ == nullptr) throw std::bad_alloc();
    count_ = count;
    bytes_ = count * sizeof(uint64_t);
    return;
  }
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages: with 4096-byte pages, 32769 slots need 262152 bytes and take 65
  // pages, 266240.
  const size_t bytes = (count * sizeof(uint64_t) + page - 1) / page * page;
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  slots_ = static_cast<uint64_t*>(pages);  // the system hands them out zeroed
  count_ = count;
  bytes_ = bytes;
}

SlotArray::SlotArray(SlotArray&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

SlotArray& SlotArray::operator=(SlotArray&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::exchange(other.slots_, nullptr);
    count_ = std::exchange(other.count_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

SlotArray::~SlotArray() { release(); }

void SlotArray::release() {
  if (slots_ != nullptr) {
    // Rounding only ever raises the size, so a mapped array never falls below the limit here.
    if (bytes_ < kMappedBytes) {
      std::free(slots_);
    } else {
      ::munmap(slots_, bytes_);
    }
  }
  slots_ = nullptr;
  count_ = bytes_ = 0;
}

// `minimum` must be a nonzero power of two, since the count only doubles: 49 keys at 0.75 exceed
// the 48 that 64 slots allow, giving 128.
size_t probedSlotCount(size_t used, double maxLoad, size_t minimum) {
  size_t count = minimum;
  while (static_cast<double>(used) > maxLoad * static_cast<double>(count)) count *= 2;
  return count;
}
