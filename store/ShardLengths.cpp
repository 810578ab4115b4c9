#include "store/ShardLengths.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>

#include "store/ShardBytes.h"
#include "store/StoreGeneration.h"

ShardLengths::State& ShardLengths::state() {
  static State s;
  return s;
}

void ShardLengths::readLengths() {
  State& s = state();
  for (int shard = -29; shard <= 29; ++shard) {
    struct stat st;
    const bool regular = ::stat(ShardBytes::name(shard).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    s.expected[index(shard)].store(regular ? static_cast<uint64_t>(st.st_size) : 0, std::memory_order_release);
    s.epoch[index(shard)].fetch_add(1, std::memory_order_acq_rel);
  }
}

void ShardLengths::arm() {
  State& s = state();
  readLengths();
  s.generation.store(StoreGeneration::current(), std::memory_order_release);
  s.armed.store(true, std::memory_order_release);
}

ShardLengths::Look ShardLengths::look(int shard) {
  State& s = state();
  Look look;
  look.armed = s.armed.load(std::memory_order_acquire);
  if (!look.armed) return look;
  look.generation = s.generation.load(std::memory_order_acquire);
  look.epoch = s.epoch[index(shard)].load(std::memory_order_acquire);
  look.expected = s.expected[index(shard)].load(std::memory_order_acquire);
  return look;
}

void ShardLengths::opened(int shard, const Look& look, uint64_t length) {
  if (!look.armed || length >= look.expected) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.pendingMutex);
  s.pending.push_back({shard, length, look.epoch, look.generation});
  s.anyPending.store(true, std::memory_order_release);
}

void ShardLengths::followGeneration() {
  State& s = state();
  const uint64_t now = StoreGeneration::current();
  if (s.generation.load(std::memory_order_acquire) == now) return;
  readLengths();
  s.generation.store(now, std::memory_order_release);
}

std::vector<ShardLengths::Cut> ShardLengths::settle() {
  State& s = state();
  std::vector<Cut> cuts;
  if (!s.armed.load(std::memory_order_acquire)) return cuts;
  followGeneration();
  if (!s.anyPending.load(std::memory_order_acquire)) return cuts;
  std::vector<Pending> pending;
  {
    std::lock_guard<std::mutex> lock(s.pendingMutex);
    pending.swap(s.pending);
    s.anyPending.store(false, std::memory_order_release);
  }
  const uint64_t generation = s.generation.load(std::memory_order_acquire);
  std::map<int, uint64_t> shortest;
  for (const Pending& p : pending) {
    // Seen against a cut already settled, or in the files of a store that a
    // compaction has since replaced: nothing to settle.
    if (p.generation != generation || p.epoch != s.epoch[index(p.shard)].load(std::memory_order_acquire)) continue;
    auto [it, inserted] = shortest.try_emplace(p.shard, p.length);
    if (!inserted) it->second = std::min(it->second, p.length);
  }
  for (const auto& [shard, length] : shortest) {
    s.epoch[index(shard)].fetch_add(1, std::memory_order_acq_rel);
    s.expected[index(shard)].store(length, std::memory_order_release);
    cuts.push_back({shard, length});
  }
  return cuts;
}

void ShardLengths::committed(int shard, uint64_t end) {
  State& s = state();
  if (!s.armed.load(std::memory_order_acquire)) return;
  std::atomic<uint64_t>& expected = s.expected[index(shard)];
  if (end > expected.load(std::memory_order_acquire)) expected.store(end, std::memory_order_release);
}
