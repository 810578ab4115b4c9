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
#include <string_view>

#include "store/StoreFileNames.h"

// Owns a descriptor (and, when mapped, a read-only map) of each shard that
// is a regular file; not copyable. Filled once, then only read: safe for
// any number of threads at once.
//
// Invariant: lengths_[i] is the length the shard had when it was opened (0
// for one not there); nothing past it is read, so later appends never
// change an answer.
class ShardBytes {
 public:
  // Shards are "<n>.txt" with n from -29 to 29.
  static constexpr int kShards = 59;

  // How holds() reaches the bytes: through a map of each shard (one look
  // costs a compare in memory, for the start-up load) or a positioned read
  // (for readers that run while the store is served, where a shard cut
  // short behind a map would fault the process instead of failing a read).
  enum class Access { Mapped, Read };

  explicit ShardBytes(Access access);
  ~ShardBytes();
  ShardBytes(const ShardBytes&) = delete;
  ShardBytes& operator=(const ShardBytes&) = delete;

  // Opens every shard of the directory `dirFd` (AT_FDCWD for the working
  // one) that is a regular file. A missing shard is empty: no line naming
  // it holds. One that is there but cannot be opened, or is not a regular
  // file, cannot be judged: every line naming it holds, and the reader's own
  // read of it will say why it fails.
  void openAll(int dirFd);
  // Takes `fd`, a regular file, as shard number `shard` with `length`.
  void adopt(int shard, int fd, uint64_t length);

  // True when the record that a metadata line of `key` names (its value of
  // `valSize` bytes at `valueOffset`) lies whole within its shard's length
  // and the key's bytes stand right in front of the value, which holds no
  // zero byte.
  bool holds(std::string_view key, uint64_t valueOffset, int32_t valSize) const;
  // Why not, in words for a report; empty when it holds.
  std::string whyNot(std::string_view key, uint64_t valueOffset, int32_t valSize) const;

  // The length of shard number `shard` when it was opened.
  uint64_t length(int shard) const { return lengths_[index(shard)]; }

  // The shard number of `key` and its file's name (StoreFileNames.h).
  static int shardOf(std::string_view key) { return shardNumberOf(key); }
  static std::string name(int shard) { return shardFileName(shard); }

 private:
  static size_t index(int shard) { return static_cast<size_t>(shard + 29); }
  enum class Fault { None, PastEnd, NotTheKey, ZeroInValue, Unreadable };

  Fault fault(std::string_view key, uint64_t valueOffset, int32_t valSize) const;

  Access access_;
  std::array<int, kShards> fds_{};  // -1 where no shard is open
  std::array<uint64_t, kShards> lengths_{};
  std::array<const char*, kShards> maps_{};  // Mapped: the shard's bytes, or nullptr
  std::array<bool, kShards> unjudged_{};     // there but not readable here: holds() says true
};
