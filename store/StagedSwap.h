// Where a compaction writes a new store and how it swaps it in: a staging
// directory beside the data directory, in the same parent, so that one
// rename (renameat2 with RENAME_EXCHANGE) trades the two whole. A crash
// before the exchange leaves the old store at the data directory's name, a
// crash after it the new one; the staging directory then holds a partial new
// store or the old one, garbage either way, and the next compaction (the
// tool's or the server's) clears it. The operator's path to the data
// directory never changes.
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

// Removes a staging directory left by an interrupted run; `cleared` tells
// whether there was one. False with `why` when one is there but cannot be
// removed (not a directory, or it holds files that are not the store's).
bool clearStagingLeftovers(const StorePlaces& places, bool& cleared, std::string& why);

// Makes the staging directory with the data directory's mode and opens it;
// false with `why`, and no staging directory left, when it cannot.
bool makeStaging(const StorePlaces& places, UniqueFd& staging, std::string& why);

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
