// The running server's compaction of its own store: afterwards the data
// directory holds one record and one metadata line per live key (and one
// more for each change made while the compaction ran), in the format the
// server and the tool read.
//
// How it stays out of the callers' way:
//   1. Under the store's lock, the current version is pinned and the length
//      of its metadata.txt taken: every line before it is a committed change
//      that no later write takes back (lines are written, and cut back on
//      failure, under the lock).
//   2. Without the mutex: the last line of each key in that part of the file
//      (the index as it stood then), every live value read from the old
//      shards, the new store written into a staging directory beside the
//      data directory (StagedSwap) and flushed to the disk, and a new index
//      of the new offsets built.
//   3. Catch-up rounds: the lines appended meanwhile, each round's part
//      fixed by a short hold of the lock, are carried over the same way.
//   4. When the part left is small: the store's swap barrier is closed (puts
//      between their append and their commit finish, the next ones wait),
//      and under the lock the rest is carried over, the new files are
//      flushed, the directories exchanged and a new version (the new
//      directory, already locked, and the new index) made current.
//   5. Without the lock: the barrier opens, the old version is let go, and the
//      old store, now under the staging name, goes with its last pin.
// A failure before the exchange removes the staging directory and leaves the
// old store serving, whole. A kill at any moment leaves the data directory's
// name on the old store or on the new one, each whole and flushed, and the
// staging directory for the next compaction to clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/Store.h"

// What a compaction needs of the server: the store that serves (its lock,
// its current version, its swap barrier and its data directory's name).
// Borrowed; it outlives the run.
struct ServingStore {
  Store& store;
};

// Times of the compaction's holds of the cache mutex.
struct HoldTimes {
  double longestMs = 0;
  uint64_t count = 0;
  uint64_t below1Ms = 0;
  uint64_t below10Ms = 0;
  uint64_t below50Ms = 0;
  uint64_t from50Ms = 0;

  void add(double ms);
  // "3 holds: 2 below 1 ms, 1 below 10 ms, 0 below 50 ms, 0 longer".
  std::string histogram() const;
};

struct CompactionOutcome {
  bool done = false;
  std::string error;  // why, when not done
  uint64_t bytesBefore = 0;
  uint64_t bytesAfter = 0;
  double seconds = 0;
  HoldTimes holds;
};

// Compacts the store's current version. One at a time: the caller
// (CompactionScheduler) runs them from one thread.
CompactionOutcome compactOnline(ServingStore store);

// Clears a staging directory that an interrupted compaction left beside the
// data directory `dataPath`; `cleared` says whether there was one. False
// with `why` when it cannot.
bool clearCompactionLeftovers(const std::string& dataPath, bool& cleared, std::string& why);

// The lengths of the store's files in the directory `dirFd`, those that are
// regular files (reached through links or not).
struct StoreFileBytes {
  uint64_t shards = 0;
  uint64_t metadata = 0;
  uint64_t checksums = 0;  // the records' checksums file
  uint64_t total() const { return shards + metadata + checksums; }
};
StoreFileBytes storeFileBytes(int dirFd);
// The same for the store's current version.
StoreFileBytes storeFileBytes(Store& store);
