// A store written beside its data directory and swapped in whole, the unit
// that compact and load share: a kill at any moment leaves the directory
// holding either the old store or the new one, never a mix.
//
// The staging itself follows the rules the server's compaction follows too
// (store/directory/StagedSwap.h): the new store is written into a marked sibling
// "<parent>/.<name>.<suffix>", flushed to disk and exchanged with the data
// directory in one rename; the old store, now under the sibling's name, is
// then removed. What a killed run of either left is cleared by the next
// compact or load, and only when it bears the mark or holds nothing at all.
// This unit adds what is the tool's own: the directory's lock for the whole
// run, the hand-over of owners and modes, and its messages.
//
// The new directory and every file in it get the owner, group and mode that
// the store had: a file by its name in the old store, a new file those of
// the directory and the mode of metadata.txt (or 0666 less the umask). Only
// root can hand a file to another user, so any other user must be the data
// directory's owner.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <ostream>
#include <string>

#include "base/UniqueFd.h"
#include "store/directory/DirectoryLock.h"
#include "store/directory/StagedSwap.h"

namespace storetool {

// Owns its descriptors and the directory's lock for its whole life; one
// staging at a time, in the order open, begin, then commit or abandon.
class StagedStore {
 public:
  // `command` begins every message ("compact", "load").
  StagedStore(std::string command, std::string suffix);
  StagedStore(const StagedStore&) = delete;
  StagedStore& operator=(const StagedStore&) = delete;

  // Finds the data directory `dir` and its parent and takes the directory's
  // lock. When the run is to write, refuses a user who could not hand the
  // new store to the directory's owner, and removes what an interrupted
  // compact, load or server's compaction left. False after saying why on
  // `err`.
  bool open(const std::string& dir, bool writing, std::ostream& err);

  const std::string& path() const { return places_.path; }  // the data directory, absolute
  int dataFd() const { return places_.data.get(); }
  std::string stagingPath() const { return places_.stagingPath(); }

  // Makes the staging directory, marked. False with `why`.
  bool begin(std::string& why);
  // The staging directory; after commit, the new store at the data
  // directory's name.
  int stagingFd() const { return staging_.get(); }

  // Gives the staged files their owners and modes, flushes them and swaps
  // them in, then removes the old store (a warning on `err` when it cannot).
  // False with `why` when the old store is still in place: call abandon.
  bool commit(std::string& why, std::ostream& err);
  // Removes the staging directory after a failure, warning on `err` when it
  // cannot (the next run will).
  void abandon(std::ostream& err);

 private:
  bool mayHandOver(std::ostream& err) const;
  bool clearLeftovers(std::ostream& err);
  bool handOver(std::string& why);
  bool swap(std::string& why, std::string& flushCause);
  void warnNotRemoved(const std::string& what, const std::string& why, std::ostream& err) const;

  std::string command_;
  std::string suffix_;
  std::unique_ptr<DirectoryLock> lock_;  // released after the descriptors close
  StorePlaces places_;
  UniqueFd staging_;
  std::string notRemoved_;  // why a staging directory begin failed to mark is still there
  struct stat dataStat_ {};
};

}  // namespace storetool
