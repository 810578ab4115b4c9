// A descriptor of a regular file of the store, opened so that nothing else
// in its place can hang or mislead the caller, and closed on every exit path.
//
// The store's files are named by the operator's directory, so anything may
// stand under their names: a FIFO (whose open would wait for a peer), a
// device such as /dev/null (which swallows writes and reads as empty), a
// directory. Files are opened with O_NONBLOCK and checked with fstat; only a
// regular file is kept. A symbolic link is followed, so an operator may place
// the files elsewhere.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <optional>
#include <string>

class RegularFile {
 public:
  enum class State {
    Open,     // get() is a descriptor of a regular file
    Missing,  // no such file (only for reading; appending creates it)
    Failed,   // anything else: see error()
  };

  // For reading only: `name` relative to the directory `dirFd` (openat), or
  // to the working directory for the forms without one.
  static RegularFile openForReading(int dirFd, const std::string& name);
  static RegularFile openForReading(const std::string& path);
  // For reading and appending (O_APPEND), created when missing with the mode
  // an "a+" stream open gives: 0666 less the umask.
  static RegularFile openForAppending(int dirFd, const std::string& name);
  static RegularFile openForAppending(const std::string& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  State state() const { return state_; }
  bool ok() const { return state_ == State::Open; }
  int get() const { return fd_; }
  // True when openForAppending made the file.
  bool created() const { return created_; }
  // The file's length when it was opened.
  off_t length() const { return length_; }
  // Why the file is not open: the system's words ("Is a directory",
  // "Permission denied", "Too many open files", ...) or "not a regular file".
  const std::string& error() const { return error_; }
  // The errno behind error(); kNotARegularFile for "not a regular file".
  int errorNumber() const { return errorNumber_; }
  static constexpr int kNotARegularFile = -1;

  // Closes now; false when close reports an error (the data written may not
  // have reached the file, though the descriptor is gone either way).
  bool close();

 private:
  RegularFile() = default;
  // Takes `fd` (from open) and checks it is a regular file.
  void adopt(int fd);
  void fail(int error);

  int fd_ = -1;
  State state_ = State::Failed;
  bool created_ = false;
  off_t length_ = 0;
  std::string error_;
  int errorNumber_ = 0;
};

// True when `path` is a symbolic link whose target does not exist: a name
// that is there (a volume not mounted, a target moved away), which opening
// would report as missing. Only a name lstat does not find is missing.
bool isDanglingLink(int dirFd, const std::string& name);
bool isDanglingLink(const std::string& path);
constexpr const char* kDanglingLinkError = "a symbolic link whose target does not exist";

// Writes all `size` bytes of `data` to `fd`, going on after short writes and
// interrupted calls; false on the first error (errno tells which) or when the
// file takes nothing more.
bool writeAll(int fd, const char* data, size_t size);

// The store's other file operations, each one named so that every place
// that reads, cuts or flushes a store file goes through it.

// Reads up to `size` bytes at `offset`; how many were read (fewer only at
// the end of the file), or nullopt on a read error (errno tells which).
std::optional<size_t> readAt(int fd, char* data, size_t size, off_t offset);
// Cuts the file back to `length`; false with errno when it cannot.
bool cutTo(int fd, off_t length);
// The same for the file `name` in the directory `dirFd` (AT_FDCWD or a
// descriptor), by name: for a file whose descriptor is gone, without
// opening it again.
bool cutTo(int dirFd, const std::string& name, off_t length);
// Flushes the file's data to the disk; false with errno when it cannot.
bool syncFile(int fd);
