// The staging rules that the tool's compact and load (storetool/StagedStore)
// and the server's compaction (compaction/OnlineCompaction) share, as steps:
// a new store is written into a staging directory ".<name>.<suffix>" beside
// the data directory, in the same parent and carrying the staging mark
// (StagingMark.h), so that one rename (renameat2 with RENAME_EXCHANGE)
// trades the two whole. The old store is marked just before the exchange
// and the new one's mark removed right after, so that whatever a crash
// leaves under a staging name is marked: a partial new store or the old one,
// garbage either way, which the next compaction (the tool's or the
// server's) or load clears. The operator's path to the data directory never
// changes.
//
// The steps give the system's causes; their callers word what they tell
// their users, and add what is their own (the tool its lock and the hand-over
// of owners and modes, the server its catch-up and exchange under the cache
// mutex).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/UniqueFd.h"

// The staging suffixes: the tool's compact and the server's compaction
// stage under the first, the tool's load under the second. Each clears
// what an interrupted run under either left.
extern const char* const kCompactingSuffix;
extern const char* const kLoadingSuffix;

// A data directory and its staging directory. Owns the two descriptors.
struct StorePlaces {
  std::string path;        // the data directory, absolute
  std::string name;        // its last component
  std::string parentPath;  // its parent, absolute
  std::string staging;     // the staging directory's name in the same parent:
                           // fixed, so that the next run finds what an
                           // interrupted one left
  UniqueFd parent;
  UniqueFd data;

  // The absolute name of `name` in the parent; of the staging directory when
  // `name` is empty.
  std::string siblingPath(const std::string& name = "") const;
  std::string stagingPath() const { return siblingPath(); }
};

// Resolves `dir` (symbolic links followed) and opens it and its parent,
// staging under `suffix`; false with `why` when it cannot, or when `dir` is
// the root (then `places.path` is "/").
bool findStorePlaces(const std::string& dir, const std::string& suffix, StorePlaces& places, std::string& why);

// What clearStagingLeftovers removed, in its order, and where it stopped.
struct LeftoverClearing {
  enum class Stop {
    None,          // everything there was is gone
    Unmarked,      // a directory under this run's staging name that does
                   // not carry the mark: not a leftover, and in the way
    StagingStuck,  // a leftover staging directory could not be removed
    MarkStuck,     // the data directory's mark could not be removed
  };
  std::vector<std::string> staging;  // staging directories removed, absolute
  bool mark = false;                 // the data directory's mark removed
  Stop stop = Stop::None;
  std::string at;     // the staging directory it stopped at, absolute
  std::string cause;  // why it could not be removed (StagingStuck, MarkStuck)

  bool cleared() const { return !staging.empty() || mark; }
};

// Removes what an interrupted compaction or load left: a marked (or bare)
// directory under any staging suffix beside the data directory, then a mark
// in the data directory itself. A directory under another run's staging
// name that is not marked is not a leftover, and is left alone. False at
// the first that stops it (`clearing.stop`).
bool clearStagingLeftovers(const StorePlaces& places, LeftoverClearing& clearing);

// Why makeStaging failed.
struct StagingFailure {
  enum class Step {
    Make,  // the directory could not be made
    Open,  // it could not be opened or given its mode (and is removed)
    Mark,  // it could not be marked, or its parent flushed
  } step = Step::Make;
  int error = 0;     // errno of the failed call (Make, Open)
  std::string why;   // "cannot make <staging>: ...", "cannot open <staging>: ..." or
                     // "cannot set the mode of <staging>: ..."; for Mark the
                     // mark's own why, or "cannot flush <parent>: ..."
  std::string left;  // after Mark: why the directory could not be removed
                     // again (the next run clears it); empty when it was
};

// Makes the staging directory with exactly `mode`, marked, its parent
// flushed, and opens it; false with `failure`, and no staging directory
// left but as `failure.left` says, when it cannot.
bool makeStaging(const StorePlaces& places, mode_t mode, UniqueFd& staging, StagingFailure& failure);

// Marks the data directory (just before the exchange), flushed; false with
// `why`.
bool markData(const StorePlaces& places, std::string& why);

// Removes the mark from the directory `dirFd` (the new store, right after
// the exchange; the old one when the run stops first), flushed; false with
// the system's `cause`.
bool removeMark(int dirFd, std::string& cause);

// Removes the staging directory and the store files in it.
bool removeStaging(const StorePlaces& places, std::string& why);

// True when the data directory's name still names the directory opened as
// `places.data` (the operator has not moved it meanwhile).
bool dataStillNamed(const StorePlaces& places);

// Exchanges the data directory and the staging directory, then flushes
// their parent so that the exchange itself outlasts a crash. False with the
// system's `why` when the exchange failed (nothing changed); `flushCause` is
// set when only the flush failed: the exchange is done but may not be on
// the disk, so the caller must remove neither store.
bool exchangeWithStaging(const StorePlaces& places, std::string& why, std::string& flushCause);
