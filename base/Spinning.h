// What the cache's waiters share about spinning: whether this process has
// the cores for it, and the pause between two looks.
#pragma once

#include <sched.h>
#include <unistd.h>

// The cores this process may run on (taskset and cgroups narrow them).
inline long usableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return sysconf(_SC_NPROCESSORS_ONLN);
}

// Spinning pays only with cores to spare: on one or two, the thread that
// would end the wait (and gRPC) needs them.
inline bool spinningPays() { return usableCpus() > 2; }

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
