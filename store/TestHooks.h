// Seams through which the tests make the tool, or the server's compaction,
// fail or die at a chosen step, to show that no step leaves a store
// half-written. Only the tests set these environment variables; an operator
// never needs them:
//   TAVRIN_STORE_TEST_FAIL=write:N  the N-th record written (from 1) fails
//   TAVRIN_STORE_TEST_FAIL=flush    flushing the new files to disk fails
//   TAVRIN_STORE_TEST_FAIL=swap     the swap of the new store for the old fails
//   TAVRIN_STORE_TEST_KILL=STEP     the process sends itself SIGKILL right
//                                   after STEP: made (the staging directory, not
//                                   yet marked), written (the new store staged),
//                                   flushed, marked (the old store marked too),
//                                   exchanged (the two directories swapped) or
//                                   swapped (the new store's mark removed); in
//                                   the server's compaction also caught-up (the
//                                   last catch-up, under the cache mutex)
#pragma once

#include <cstddef>

namespace testhooks {

// True when the `count`-th write is to fail.
bool writeFails(size_t count);
// True when `step` ("flush" or "swap") is to fail.
bool stepFails(const char* step);
// Dies by SIGKILL when the tests asked for it after `step`.
void killAfter(const char* step);

}  // namespace testhooks
