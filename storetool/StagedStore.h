// A store written beside its data directory and swapped in whole, the unit
// that compact and load share: a kill at any moment leaves the directory
// holding either the old store or the new one, never a mix.
//
// The new store is written into a sibling "<parent>/.<name>.<suffix>" that
// carries the tool's mark (StagingMark.h), flushed to disk, and exchanged
// with the data directory in one rename (RENAME_EXCHANGE); the old store,
// now under the sibling's name, is then removed. What a killed run leaves is
// cleared by the next compact or load, and only when it bears the mark or
// holds nothing at all.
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

#include "store/DirectoryLock.h"

namespace storetool {

// Owns its descriptors and the directory's lock for its whole life; one
// staging at a time, in the order open, begin, then commit or abandon.
class StagedStore {
 public:
  // `command` begins every message ("compact", "load").
  StagedStore(std::string command, std::string suffix);
  ~StagedStore();
  StagedStore(const StagedStore&) = delete;
  StagedStore& operator=(const StagedStore&) = delete;

  // Finds the data directory `dir` and its parent and takes the directory's
  // lock. When the run is to write, refuses a user who could not hand the
  // new store to the directory's owner, and removes what an interrupted
  // compact or load left. False after saying why on `err`.
  bool open(const std::string& dir, bool writing, std::ostream& err);

  const std::string& path() const { return path_; }  // the data directory, absolute
  int dataFd() const { return data_; }
  std::string stagingPath() const;

  // Makes the staging directory, marked. False with `why`.
  bool begin(std::string& why);
  // The staging directory; after commit, the new store at the data
  // directory's name.
  int stagingFd() const { return staging_; }

  // Gives the staged files their owners and modes, flushes them and swaps
  // them in, then removes the old store (a warning on `err` when it cannot).
  // False with `why` when the old store is still in place: call abandon.
  bool commit(std::string& why, std::ostream& err);
  // Removes the staging directory after a failure, warning on `err` when it
  // cannot (the next run will).
  void abandon(std::ostream& err);

 private:
  std::string stagingName(const std::string& suffix) const;
  bool mayHandOver(std::ostream& err) const;
  bool clearLeftovers(std::ostream& err);
  bool handOver(std::string& why);
  bool swap(std::string& why);

  std::string command_;
  std::string suffix_;
  std::string path_;    // the data directory, absolute
  std::string name_;    // its last component
  std::string parentPath_;
  int parent_ = -1;
  int data_ = -1;
  int staging_ = -1;
  struct stat dataStat_ {};
  std::unique_ptr<DirectoryLock> lock_;
};

}  // namespace storetool
