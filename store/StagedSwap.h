// Where the server's compaction writes a new store and how it swaps it in,
// by the same rules as the tool's (storetool/StagedStore): a staging
// directory ".<name>.compacting" beside the data directory, in the same
// parent and carrying the staging mark (StagingMark.h), so that one rename
// (renameat2 with RENAME_EXCHANGE) trades the two whole. The old store is
// marked just before the exchange and the new one's mark removed right
// after, so that whatever a crash leaves under the staging name is marked:
// a partial new store or the old one, garbage either way, which the next
// compaction (the tool's or the server's) or load clears. The operator's
// path to the data directory never changes.
#pragma once

#include <string>

#include "store/UniqueFd.h"

// A data directory and its staging directory. Owns the two descriptors.
struct StorePlaces {
  std::string path;     // the data directory, absolute
  std::string name;     // its last component
  std::string staging;  // the staging directory's name in the same parent:
                        // fixed, so that the next run finds what an
                        // interrupted one left
  UniqueFd parent;
  UniqueFd data;

  // The staging directory's absolute name.
  std::string stagingPath() const;
};

// Resolves `dir` (symbolic links followed) and opens it and its parent;
// false with `why` when it cannot, or when `dir` is the root.
bool findStorePlaces(const std::string& dir, StorePlaces& places, std::string& why);

// Removes what an interrupted compaction or load left: a marked (or bare)
// staging directory beside the data directory, and a mark in the data
// directory itself; `cleared` tells whether there was any. False with `why`
// when one cannot be removed, or when a directory under the staging name
// is not marked (then it is not a leftover, and it is in the way).
bool clearStagingLeftovers(const StorePlaces& places, bool& cleared, std::string& why);

// Makes the staging directory with the data directory's mode, marked, and
// opens it; false with `why`, and no staging directory left, when it cannot.
bool makeStaging(const StorePlaces& places, UniqueFd& staging, std::string& why);

// Marks the data directory (just before the exchange) or removes the mark
// from the directory `dirFd` (the new store, right after it; the old one
// when the run stops first), flushed either way.
bool markData(const StorePlaces& places, std::string& why);
bool removeMark(int dirFd, std::string& why);

// Removes the staging directory and the store files in it.
bool removeStaging(const StorePlaces& places, std::string& why);

// True when the data directory's name still names the directory opened as
// `places.data` (the operator has not moved it meanwhile).
bool dataStillNamed(const StorePlaces& places);

// Exchanges the data directory and the staging directory, then flushes
// their parent so that the exchange itself outlasts a crash. False with
// `why` when the exchange failed (nothing changed); `warning` is set when
// only the flush failed (the exchange is done).
bool exchangeWithStaging(const StorePlaces& places, std::string& why, std::string& warning);
