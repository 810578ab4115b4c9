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
//
// Beside them, seams that a unit test sets in its own process (setHook): a
// step named below asks fires(step), which runs the test's hook when one is
// set for it. With none set, asking costs one atomic load.
//   miss-read            a get that missed has read its value, and holds no
//                        lock (the hook may run a compaction)
//   group-lines          the writer is about to write a group's lines,
//                        holding only its lead
//   group-sync           the writer is about to sync a group's lines,
//                        holding only its lead (the hook may hold it there)
//   swap-flush           the compaction's flush after its exchange fails (true)
//   round-taken          an everysec round has taken its notes, and syncs
//                        next (the hook may run a compaction)
//   index-set            the index is about to take a change's record, the
//                        group's lines written (true: it runs out of memory)
//   metadata-write-half  an append to the metadata file writes only half its
//                        lines (true)
//   metadata-cut         cutting the metadata file back fails, and so does
//                        blanking its tail (true)
//   put-appended         a put's record is appended and not yet committed,
//                        and it holds no lock (the hook may cut its shard
//                        and run other puts)
//
// All of them exist only in a build with KV_TEST_SEAMS (CMake's option of
// that name, on in the test trees): elsewhere every question below answers
// no at no cost, and no variable is read.
#pragma once

#include <cstddef>
#include <functional>

namespace testhooks {

#ifdef KV_TEST_SEAMS

// True when the `count`-th write is to fail.
bool writeFails(size_t count);
// True when `step` ("flush" or "swap") is to fail.
bool stepFails(const char* step);
// Dies by SIGKILL when the tests asked for it after `step`.
void killAfter(const char* step);

// The test's hook for `step`; an empty one clears it. Set and cleared by
// the test while no other thread asks.
void setHook(const char* step, std::function<bool()> hook);
// True when a hook is set for `step` and, run now, returns true.
bool fires(const char* step);

#else

// A build without the seams (the package, the demo) reads no variable and
// runs no hook: nothing fails, nothing dies, nothing fires.
inline bool writeFails(size_t) { return false; }
inline bool stepFails(const char*) { return false; }
inline void killAfter(const char*) {}
inline bool fires(const char*) { return false; }

#endif

}  // namespace testhooks
