/*
 * Raises the descriptor limit and works out how many connections fit under it.
 */
#include "service/OpenFileLimit.h"

#include <sys/resource.h>

#include <algorithm>

size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

size_t connectionBound(size_t openFiles, size_t alsoKept) {
  const size_t left = openFiles - std::min(openFiles, alsoKept);
  // With openFiles 20 and alsoKept 4, left is 16, kept is 8 and the bound is 8.
  const size_t kept = std::min(kDescriptorsBesideConnections, left / 2);
  return std::max<size_t>(1, left - kept);
}
