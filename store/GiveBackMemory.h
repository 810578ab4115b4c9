// Handing the memory the server no longer uses back to the system.
//
// A compaction builds a whole new index and reads every live value while the
// old index still serves; a burst of connections leaves the buffers of every
// one of them behind. The allocator keeps what was freed for reuse, so that
// without this the resident size stays at its peak although the server holds
// no more than after a fresh start.
#pragma once

#include <malloc.h>

// Returns the free pages of every allocator arena to the system, not only
// those at the top of the heap. Takes each arena's lock in turn: call it
// after the work that freed the memory, never on a call's path.
inline void giveBackFreeMemory() { ::malloc_trim(0); }
