// Appends lines to a store's metadata file, keeping the file to the whole
// lines of changes that were reported made.
//
// The log knows the length the file should have once it has written to it:
// every byte before it is a whole line of a committed change. A failed
// append is cut back to that length; where the file cannot be cut, the
// bytes past it are overwritten with line feeds (empty lines, which every
// loader passes over), and the log goes on behind them. When neither can be
// done, whole lines of changes reported as failed may stand past it, so the
// next append first cuts the file back to it, and while it cannot, every
// append is refused; no reader of the running server reads past it (the
// store publishes the expected length as its applied length,
// StoreVersion::appliedLogLength, when it applies a group): none of those
// lines may come back at the next load, or be carried over by a compaction. Without a failed cut, a file that does not end where the log
// expects (text after its last line feed, left by a crash) loses only its
// torn last line, so that the next line starts a line of its own.
//
// Beside the file, the log keeps the records' checksums file
// (RecordChecksums.h) level with it: every append writes its lines' entries
// there first, by the same rules (cut back with the lines when either
// fails), so that no line stands without its entry. A store that has no
// checksums file (written before, or by hand) gets none: its lines are
// appended as they always were.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ChecksumsSummary;

// Borrows the directory's descriptor. Not thread-safe: its owner keeps
// appends apart (the store's lock).
class MetadataLog {
 public:
  // The file `name` in the directory `dirFd`.
  MetadataLog(int dirFd, std::string name);

  // Appends `lines` (whole lines, each ending in a line feed); true when all
  // were written and the file closed. On failure the file is cut back to its
  // length before the call, and `why`, when given, says what failed when the
  // append was refused because an earlier cut-back could not be done.
  // `sums`, when given, holds the checksum of each line's record (nullopt
  // for a deletion, or for a record whose checksum is not known), in the
  // lines' order; without it every line's entry says its record has none.
  bool append(const std::string& lines, std::string* why = nullptr);
  bool append(const std::string& lines, const std::vector<std::optional<uint64_t>>& sums, std::string* why = nullptr);

  // Takes back `lines`, the last append's, which were written but must not
  // stand (their sync failed): cut off as a failed append's would be.
  void takeBack(const std::string& lines);

  // The checksums file as a checked load found it (`found`): brought level
  // with the file (cut back to its last entry that paired, and an entry
  // with no checksum for each line after it) and written from then on; a
  // store without one, or whose file cannot be levelled, gets none. A log
  // told nothing decides at its first append, by reading both files.
  void checksumsFound(const ChecksumsSummary& found);
  // The checksums file has an entry for each line already (a store written
  // whole with them: a compaction's).
  void checksumsLevel();
  // True while appends write the checksums file too.
  bool writesChecksums() const { return checksums_ != nullptr; }
  // Its name, for the syncs: the file that must reach the disk before the
  // lines do.
  static const char* checksumsName();

  // Sets the length the file has: for a log whose file was written whole by
  // someone else (a compaction's new store).
  void expect(off_t length);
  // The length the file should have, -1 before the first append: where
  // the writer's next append starts. Readers go by the store's applied
  // length, which is this length as of the last group applied.
  off_t expectedLength() const { return expected_; }
  // True while lines of a failed append may stand past expectedLength().
  bool cutPending() const { return cutPending_; }
  const std::string& name() const { return name_; }

 private:
  // Where the append may start: the file cut back to the expected length
  // or to its whole lines; -1, with `why`, when it cannot be.
  off_t startOf(int fd, off_t length, std::string* why);
  // Cuts the file back to `length` after a failed append.
  void cutBack(int fd, off_t length);
  // Takes the bytes past `length` out of the file (through `fd`, or by name
  // when -1): cut off, or else blanked with line feeds. The file's length
  // then, or -1 (errno set) when neither could be done.
  off_t takeOut(int fd, off_t length);

  // Decides, at the first append, whether the log writes the checksums file.
  void decideChecksums();
  // The append of the lines alone, to this log's file.
  bool appendLines(const std::string& lines, std::string* why);

  int dirFd_;
  std::string name_;
  off_t expected_ = -1;
  bool cutPending_ = false;
  bool checksumsDecided_ = false;
  bool checksumsNew_ = false;  // the checksums file is yet to be made: its format line goes first
  std::unique_ptr<MetadataLog> checksums_;  // the checksums file's log; null: none written
  size_t lastEntryBytes_ = 0;  // of the last append's entries, for takeBack
};
