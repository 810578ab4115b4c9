/*
 * Notices shards shorter than expected and hands the cuts to the committing side. An append calls
 * look() before opening and opened() after, which queues a cut; settle() drains the queue, and
 * committed() raises the expected length. The epoch from look() travels with the cut and tells
 * settle() whether it was already dealt with.
 */
#include "store/ShardLengths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>

#include "store/ShardBytes.h"

void ShardLengths::arm(int dirFd) {
  for (int shard = -29; shard <= 29; ++shard) {
    struct stat st;
    const bool regular = ::fstatat(dirFd, ShardBytes::name(shard).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    expected_[index(shard)].store(regular ? static_cast<uint64_t>(st.st_size) : 0, std::memory_order_release);
    epoch_[index(shard)].fetch_add(1, std::memory_order_acq_rel);
  }
  // Set last, so that a thread that sees armed_ true also sees the lengths stored above.
  armed_.store(true, std::memory_order_release);
}

ShardLengths::Look ShardLengths::look(int shard) const {
  Look look;
  look.armed = armed();
  if (!look.armed) return look;
  look.epoch = epoch_[index(shard)].load(std::memory_order_acquire);
  look.expected = expected_[index(shard)].load(std::memory_order_acquire);
  return look;
}

void ShardLengths::opened(int shard, const Look& look, uint64_t length) {
  if (!look.armed || length >= look.expected) return;
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pending_.push_back({shard, length, look.epoch});
  anyPending_.store(true, std::memory_order_release);
}

std::vector<ShardLengths::Cut> ShardLengths::settle() {
  std::vector<Cut> cuts;
  if (!armed() || !anyPending_.load(std::memory_order_acquire)) return cuts;
  std::vector<Pending> pending;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending.swap(pending_);
    // Cleared under the mutex opened() sets it under, so a cut queued after the swap raises it
    // again.
    anyPending_.store(false, std::memory_order_release);
  }
  std::map<int, uint64_t> shortest;
  for (const Pending& p : pending) {
    // Seen against a cut already settled: nothing to settle.
    if (p.epoch != epoch_[index(p.shard)].load(std::memory_order_acquire)) continue;
    auto [it, inserted] = shortest.try_emplace(p.shard, p.length);
    if (!inserted) it->second = std::min(it->second, p.length);
  }
  for (const auto& [shard, length] : shortest) {
    // With cuts at 700 and 600 queued in epoch 4, the shard settles once at 600 and moves to epoch
    // 5; a late entry still carrying 4 is skipped by the next call.
    epoch_[index(shard)].fetch_add(1, std::memory_order_acq_rel);
    expected_[index(shard)].store(length, std::memory_order_release);
    cuts.push_back({shard, length});
  }
  return cuts;
}

void ShardLengths::committed(int shard, uint64_t end) {
  if (!armed()) return;
  std::atomic<uint64_t>& expected = expected_[index(shard)];
  // Commits may come out of file order: an end of 450 after 500 changes nothing.
  if (end > expected.load(std::memory_order_acquire)) expected.store(end, std::memory_order_release);
}
