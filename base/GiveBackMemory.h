// Handing the memory the server no longer uses back to the system.
//
// A compaction builds a whole new index and reads every live value while the
// old index still serves; a burst of connections leaves the buffers of every
// one of them behind. The allocator keeps what was freed for reuse, so that
// without this the resident size stays at its peak although the server holds
// no more than after a fresh start.
#pragma once

#include <malloc.h>

// glibc's allocator moves its thresholds up as the program frees large
// blocks: after the start-up's big buffers go, blocks of up to 32 MiB come
// from the arenas instead of pages of their own, and a thread's arena keeps
// up to twice that free at its top, which giveBackFreeMemory cannot return
// (it trims only the main arena's top). Fixed at their starting values (128
// KiB), large blocks go back when freed and each arena's top is trimmed as
// it frees. Call once, before the threads start.
inline constexpr int kAllocatorThresholdBytes = 128 * 1024;
inline void keepAllocatorThresholdsFixed() {
  ::mallopt(M_MMAP_THRESHOLD, kAllocatorThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kAllocatorThresholdBytes);
}

// Returns the free pages of every allocator arena to the system, not only
// those at the top of the heap. Takes each arena's lock in turn: call it
// after the work that freed the memory, never on a call's path.
inline void giveBackFreeMemory() { ::malloc_trim(0); }
