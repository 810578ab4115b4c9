/*
 * Records where each shard was found shorter than the store left it, and tells whether a given
 * record may have been cut. Append::wrote() and noticeShorter() add cuts to a shard's list,
 * settle() hands out the new ones and unsettle() puts them back, while cutSince() compares a
 * record's end with the cuts numbered from its epoch on.
 */
#include "store/format/ShardLengths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "store/format/RecordCheck.h"

void ShardLengths::arm(int dirFd) {
  for (int shard = -29; shard <= 29; ++shard) {
    struct stat st;
    const bool regular = ::fstatat(dirFd, RecordCheck::name(shard).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    std::lock_guard<std::mutex> lock(locks_[index(shard)]);
    end_[index(shard)] = regular ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // Stored last, with release, so that a thread that sees armed() true also sees the lengths
  // above.
  armed_.store(true, std::memory_order_release);
}

ShardLengths::Append::Append(ShardLengths* lengths, int shard)
    : lengths_(lengths != nullptr && lengths->armed() ? lengths : nullptr), shard_(shard) {
  if (lengths_ == nullptr) return;
  // Held until the destructor: the mutex is not recursive, so a thread must not call
  // noticeShorter() for this shard while its Append lives.
  lengths_->locks_[index(shard_)].lock();
  epoch_ = static_cast<uint32_t>(lengths_->cutAt_[index(shard_)].size());
}

ShardLengths::Append::~Append() {
  if (lengths_ != nullptr) lengths_->locks_[index(shard_)].unlock();
}

void ShardLengths::Append::wrote(uint64_t end, size_t size) {
  if (lengths_ == nullptr) return;
  const size_t i = index(shard_);
  const uint64_t start = end - size;
  // With end_ at 100 and the file cut to 60, a 20-byte record starts at 60 and ends at 80: a cut
  // at 60 is added and end_ becomes 80. The epoch moves past that cut, so this record does not
  // count as written before it.
  if (start < lengths_->end_[i]) {
    lengths_->cutAt_[i].push_back(start);
    epoch_ = static_cast<uint32_t>(lengths_->cutAt_[i].size());
    lengths_->found_[i].store(epoch_, std::memory_order_release);
    lengths_->anyUnsettled_.store(true, std::memory_order_release);
  }
  // Bytes found past the store's end (another writer's) are kept as they
  // are: no record of the store lies there.
  lengths_->end_[i] = end;
}

void ShardLengths::noticeShorter(int dirFd, int shard) {
  if (!armed()) return;
  const size_t i = index(shard);
  std::lock_guard<std::mutex> lock(locks_[i]);
  struct stat st;
  uint64_t length = 0;
  if (::fstatat(dirFd, RecordCheck::name(shard).c_str(), &st, 0) == 0) {
    length = static_cast<uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return;
  }
  if (length >= end_[i]) return;
  cutAt_[i].push_back(length);
  found_[i].store(static_cast<uint32_t>(cutAt_[i].size()), std::memory_order_release);
  end_[i] = length;  // the next append lands there, after this cut
  anyUnsettled_.store(true, std::memory_order_release);
}

std::vector<ShardLengths::Cut> ShardLengths::settle() {
  std::vector<Cut> cuts;
  // Cleared before the scan, so that a cut found while it runs sets the flag again for the next
  // call.
  if (!anyUnsettled_.exchange(false, std::memory_order_acq_rel)) return cuts;
  for (int shard = -29; shard <= 29; ++shard) {
    const size_t i = index(shard);
    std::lock_guard<std::mutex> lock(locks_[i]);
    const std::vector<uint64_t>& at = cutAt_[i];
    if (settled_[i] == at.size()) continue;
    cuts.push_back({shard, *std::min_element(at.begin() + static_cast<long>(settled_[i]), at.end()), settled_[i]});
    settled_[i] = at.size();
    settledCount_[i].store(static_cast<uint32_t>(settled_[i]), std::memory_order_release);
  }
  return cuts;
}

void ShardLengths::unsettle(const std::vector<Cut>& cuts) {
  if (cuts.empty()) return;
  for (const Cut& cut : cuts) {
    const size_t i = index(cut.shard);
    std::lock_guard<std::mutex> lock(locks_[i]);
    // The minimum only moves the mark back, so the earliest cut handed back stays unsettled.
    settled_[i] = std::min(settled_[i], cut.firstCut);
    settledCount_[i].store(static_cast<uint32_t>(settled_[i]), std::memory_order_release);
  }
  anyUnsettled_.store(true, std::memory_order_release);
}

uint32_t ShardLengths::settledCuts(int shard) {
  return settledCount_[index(shard)].load(std::memory_order_acquire);
}

bool ShardLengths::cutSince(int shard, uint32_t epoch, uint64_t end, bool waitForAppend) {
  if (!armed()) return false;
  const size_t i = index(shard);
  // The usual case, no cut since: known without waiting for an append.
  if (!waitForAppend && found_[i].load(std::memory_order_acquire) <= epoch) return false;
  std::lock_guard<std::mutex> lock(locks_[i]);
  const std::vector<uint64_t>& at = cutAt_[i];
  // A record ending exactly at a cut is whole: with a cut at 60, an end of 60 does not match and
  // 61 does.
  for (size_t n = epoch; n < at.size(); ++n) {
    if (at[n] < end) return true;
  }
  return false;
}
