// The running server's compaction of its own store: afterwards the data
// directory holds one record and one metadata line per live key (and one
// more for each change made while the compaction ran), in the format the
// server and the tool read.
//
// How it stays out of the callers' way:
//   1. Under the cache mutex, only the length of metadata.txt is taken: every
//      line before it is a committed change that no later write takes back
//      (lines are written, and cut back on failure, under the mutex).
//   2. Without the mutex: the last line of each key in that part of the file
//      (the index as it stood then), every live value read from the old
//      shards, the new store written into a staging directory beside the
//      data directory (StagedSwap) and flushed to the disk, and a new index
//      of the new offsets built.
//   3. Catch-up rounds: the lines appended meanwhile, each round's part
//      fixed by a short hold of the mutex, are carried over the same way.
//   4. When the part left is small, under the mutex: it is carried over, the
//      new files are flushed, the directories exchanged, the working
//      directory moved to the new store, StoreGeneration advanced, the
//      server's directory lock traded for the new directory's and the new
//      index swapped in for the old.
//   5. Without the mutex: the old store, now under the staging name, and the
//      old index go.
// A failure before the exchange removes the staging directory and leaves the
// old store serving, whole. A kill at any moment leaves the data directory's
// name on the old store or on the new one, each whole and flushed, and the
// staging directory for the next compaction to clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KVStorage.h"
#include "kvcache/CacheMutex.h"
#include "store/DirectoryLock.h"

// What a compaction needs of the server: the cache that serves, through its
// mutex and its index (swapped whole), and the server's lock on its data
// directory (traded for the new one's). Borrowed; all outlive the run.
struct ServingStore {
  CacheMutex& mutex;
  std::unique_ptr<FileService>& index;  // guarded by `mutex`
  DirectoryLock& directoryLock;         // changed only under `mutex`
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

// Compacts the store of the working directory. One at a time: the caller
// (CompactionScheduler) runs them from one thread.
CompactionOutcome compactOnline(ServingStore store);

// Clears a staging directory that an interrupted compaction left beside the
// working directory; `cleared` says whether there was one. False with `why`
// when it cannot.
bool clearCompactionLeftovers(bool& cleared, std::string& why);

// The lengths of the store's files in the working directory.
struct StoreFileBytes {
  uint64_t shards = 0;
  uint64_t metadata = 0;
  uint64_t total() const { return shards + metadata; }
};
StoreFileBytes storeFileBytes();
