// The node list against a plain model of it that re-sorts a raised count by
// walking frontwards one entry at a time: any run of pushes, hits, moves,
// removals and lifts of the counts towards their largest value must leave
// both with the same order, and the list linked and indexed right. The input
// format is described in ListReplay.h.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzTree.h"
#include "tests/support/ListReplay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string wrong = kvlist::replay(data, size);
  if (!wrong.empty()) kvfuzz::fail(wrong);
  return 0;
}
