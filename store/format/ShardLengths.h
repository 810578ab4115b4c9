// The length a served store version knows each of its shards to have, so
// that a shard found shorter (cut short or removed from outside while the
// server runs) is noticed by the next append to it, before that append's
// bytes can complete a record that was cut: such a record would then read
// as a prefix of its value spliced with the new record's bytes.
//
// The appends to one shard go through it one at a time (Append), each
// learning where its record landed: a record that starts before the end of
// the store's bytes found the shard cut there, wherever the cut fell, among
// committed records or among records appended and not yet committed. Each
// cut of a shard is numbered; an append carries the number of cuts of its
// shard seen when it wrote (its epoch), so that a commit tells a record
// written before a cut (and perhaps cut) from one written after it.
//
// One per store version (StoreVersion), for the files of its directory.
// Unarmed (tools, tests of the store's parts), nothing is watched.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// Invariants, per shard i, under locks_[i]: end_[i] is the end of the last
// record the store wrote to the shard (its length when armed), and nothing
// the store wrote lies past it; cutAt_[i][n] is the length the shard was
// found cut to by its n-th cut, in the order found; settled_[i] of them
// were handed out by settle(). A record of epoch e is past a cut when some
// cutAt_[i][n], n >= e, is below its end. armed_ is set before serving;
// anyUnsettled_ is true whenever some shard has cuts not yet settled.
// found_[i] and settledCount_[i] mirror cutAt_[i].size() and settled_[i]
// (written under locks_[i]) for readers that must not wait for an append's
// write (a commit under the store's lock).
class ShardLengths {
 public:
  // A cut to settle: the shard held `length` bytes, fewer than the store
  // wrote, and every record ending past it is cut.
  struct Cut {
    int shard;
    uint64_t length;
    size_t firstCut = 0;  // the number of the first of the shard's cuts it stands for
  };

  // Before serving the version whose directory is `dirFd`: its shards'
  // lengths now.
  void arm(int dirFd);
  bool armed() const { return armed_.load(std::memory_order_acquire); }

  // One append to a shard, its write done while this lives (the appends of
  // one shard take turns); does nothing on an unarmed watch or none.
  class Append {
   public:
    Append(ShardLengths* lengths, int shard);
    ~Append();
    Append(const Append&) = delete;
    Append& operator=(const Append&) = delete;
    // The write took the record's `size` bytes, ending at `end`: a record
    // that starts before the end of the store's bytes found a cut there.
    void wrote(uint64_t end, size_t size);
    // The cuts of the shard seen so far, this append's own included.
    uint32_t epoch() const { return epoch_; }

   private:
    ShardLengths* lengths_;
    int shard_;
    uint32_t epoch_ = 0;
  };

  // A reader found a record of shard `shard` past its end: when the
  // shard in the directory `dirFd` is shorter than the store wrote it, that
  // is a cut, as an append would have found it.
  void noticeShorter(int dirFd, int shard);

  // Under the store's lock, before a commit's lines are written: the cuts
  // found since the last call, each shard once at its shortest.
  std::vector<Cut> settle();
  // Hands back cuts that settle() gave but that could not be settled.
  void unsettle(const std::vector<Cut>& cuts);
  // True while cuts wait for settle().
  bool unsettled() const { return anyUnsettled_.load(std::memory_order_acquire); }
  // The cuts of shard `shard` settled so far, under the store's lock: every
  // record the index names is of that epoch at least (a commit settles the
  // cuts found before it), so that cutSince() tells a reader whether the
  // bytes it read may be a cut record's.
  uint32_t settledCuts(int shard);
  // Whether a record of shard `shard` written at `epoch` and ending at
  // `end` lay past a cut found since. Without `waitForAppend` (a commit,
  // under the store's lock) it does not wait for an append in its write:
  // a cut that one finds after its write is settled by the next commit.
  // With it (a reader, after its read), it does: an append whose bytes the
  // read saw has its cut known then.
  bool cutSince(int shard, uint32_t epoch, uint64_t end, bool waitForAppend = false);

 private:
  static constexpr int kShards = 59;
  static size_t index(int shard) { return static_cast<size_t>(shard + 29); }

  std::atomic<bool> armed_{false};
  std::atomic<bool> anyUnsettled_{false};
  std::array<std::mutex, kShards> locks_;
  std::array<uint64_t, kShards> end_{};
  std::array<std::vector<uint64_t>, kShards> cutAt_;
  std::array<size_t, kShards> settled_{};
  std::array<std::atomic<uint32_t>, kShards> found_{};
  std::array<std::atomic<uint32_t>, kShards> settledCount_{};
};
