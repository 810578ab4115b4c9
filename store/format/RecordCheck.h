// The shard files of one store as they stood when opened, for telling
// whether a metadata line's record is really there: the key's bytes in front
// of the value, the whole record within the shard's length.
//
// A line can name bytes that are not its record when a shard was cut short
// (a power loss keeps metadata.txt's lines but not the shard's tail) or
// replaced from outside: serving such a line answers another key's bytes,
// or a prefix of the value spliced with what a later put appended.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <mutex>
#include <string_view>

#include "store/format/RecordChecksums.h"
#include "store/format/StoreFileNames.h"

// Owns a descriptor of each shard that is a regular file; not copyable.
// Filled once, then only read: safe for any number of threads at once.
//
// The bytes are reached by positioned reads, never through a map: a page
// that cannot be read (an I/O error, a shard cut short behind a map) fails
// a read, which the caller answers, instead of killing the process. Each
// thread reads a shard through a window of its own (kWindowBytes, taken
// where the record starts): the lines of a metadata file name their
// records mostly in the order they were appended, so one read serves many.
//
// Invariant: lengths_[i] is the length the shard had when it was opened (0
// for one not there), or less where bound() said so; nothing past it is
// read, so later appends never change an answer. failure_ holds the first
// read that failed, under failureMutex_.
class RecordCheck {
 public:
  // Shards are "<n>.txt" with n from -29 to 29.
  static constexpr int kShards = 59;
  // Bytes one read takes into a thread's window of a shard.
  static constexpr size_t kWindowBytes = 16 * 1024;

  RecordCheck();
  ~RecordCheck();
  RecordCheck(const RecordCheck&) = delete;
  RecordCheck& operator=(const RecordCheck&) = delete;

  // Opens every shard of the directory `dirFd` (AT_FDCWD for the working
  // one) that is a regular file. A missing shard is empty: no line naming
  // it holds. One that is there but cannot be opened, or is not a regular
  // file, cannot be judged: every line naming it holds, and the reader's own
  // read of it will say why it fails.
  void openAll(int dirFd);
  // Takes `fd`, a regular file, as shard number `shard` with `length`.
  void adopt(int shard, int fd, uint64_t length);
  // Shard number `shard` is known to hold the store's bytes only up to
  // `length` (it was found cut there): nothing past it holds.
  void bound(int shard, uint64_t length);

  // True when the record that a metadata line of `key` names (its value of
  // `valSize` bytes at `valueOffset`) lies whole within its shard's length
  // and the key's bytes stand right in front of the value, which holds no
  // zero byte, and the record matches its checksum where one is `expected`
  // (the checksums file's entry for the line). False also when the shard
  // cannot be read there; failure() then says so.
  bool holds(std::string_view key, uint64_t valueOffset, int32_t valSize, const ExpectedChecksum& expected = {}) const;
  // Why not, in words for a report; empty when it holds.
  std::string whyNot(std::string_view key, uint64_t valueOffset, int32_t valSize,
                     const ExpectedChecksum& expected = {}) const;
  // The first read of a shard that failed ("7.txt cannot be read: Input/
  // output error"), and the shard's name; empty while none did.
  std::string failure() const;
  std::string failedShard() const;
  int failedErrno() const;

  // The length of shard number `shard` when it was opened.
  uint64_t length(int shard) const { return lengths_[index(shard)]; }

  // The shard number of `key` and its file's name (StoreFileNames.h).
  static int shardOf(std::string_view key) { return shardNumberOf(key); }
  static std::string name(int shard) { return shardFileName(shard); }

 private:
  static size_t index(int shard) { return static_cast<size_t>(shard + 29); }
  enum class Fault { None, PastEnd, NotTheKey, ZeroInValue, ChecksumMismatch, Unreadable };

  Fault fault(std::string_view key, uint64_t valueOffset, int32_t valSize, const ExpectedChecksum& expected,
              int* readError = nullptr) const;
  // The bytes [start, start + size) of shard `i`, through this thread's
  // window; nullptr, with `readError`, when they cannot be read.
  const char* bytesAt(size_t i, uint64_t start, size_t size, int& readError) const;
  void failed(int shard, int readError) const;

  const uint64_t id_;  // tells this instance's windows from another's
  std::array<int, kShards> fds_{};  // -1 where no shard is open
  std::array<uint64_t, kShards> lengths_{};
  std::array<bool, kShards> unjudged_{};  // there but not readable here: holds() says true
  mutable std::mutex failureMutex_;
  mutable std::string failure_;
  mutable std::string failedShard_;
  mutable int failedErrno_ = 0;
};
