// The length a served store version knows each of its shards to have, so
// that a shard found shorter (cut short or removed from outside while the
// server runs) is noticed by the next append to it, before that append's
// bytes can complete a record that was cut: such a record would then read
// as a prefix of its value spliced with the new record's bytes.
//
// One per store version (StoreVersion), for the files of its directory.
// Unarmed (tools, tests of the store's parts), every call does nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// Invariants: expected_[i] never exceeds the length of shard i unless the
// shard was cut from outside: it is set from the files when armed, lowered
// to the cut when one is settled, and raised only to the end of a record
// that was written whole and committed. epoch_[i] counts the cuts of shard
// i settled so far: a cut seen against an older epoch was settled already.
// armed_, expected_ and epoch_ are written under the store's lock or before
// serving; appends read them without it. pending_ is guarded by
// pendingMutex_.
class ShardLengths {
 public:
  // What an append looked at before it opened its shard.
  struct Look {
    bool armed = false;
    uint64_t expected = 0;
    uint32_t epoch = 0;
  };
  // A cut found by an append: the shard held `length` bytes, fewer than the
  // store wrote.
  struct Cut {
    int shard;
    uint64_t length;
  };

  // Before serving the version whose directory is `dirFd`: its shards'
  // lengths now.
  void arm(int dirFd);
  bool armed() const { return armed_.load(std::memory_order_acquire); }

  // Before an append opens shard `shard`.
  Look look(int shard) const;
  // Right after it opened it, before it writes: `length` is the file's
  // length then; shorter than looked for, it is a cut, kept for settle().
  void opened(int shard, const Look& look, uint64_t length);

  // Under the store's lock, before a commit's lines are written: the cuts
  // found since the last call, each shard once at its shortest, that are
  // not settled yet. Each shard's expected length becomes its cut.
  std::vector<Cut> settle();
  // Under the store's lock, once a record of shard `shard` ending at `end`
  // is committed.
  void committed(int shard, uint64_t end);

 private:
  static constexpr int kShards = 59;
  static size_t index(int shard) { return static_cast<size_t>(shard + 29); }

  struct Pending {
    int shard;
    uint64_t length;
    uint32_t epoch;
  };
  std::atomic<bool> armed_{false};
  std::array<std::atomic<uint64_t>, kShards> expected_{};
  std::array<std::atomic<uint32_t>, kShards> epoch_{};
  std::atomic<bool> anyPending_{false};
  std::mutex pendingMutex_;
  std::vector<Pending> pending_;
};
