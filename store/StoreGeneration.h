// Which generation of the store's files the process works on.
//
// The store's files are named relative to the working directory, and a
// compaction swaps in a new store by changing the working directory to the
// new one (under the cache mutex). Work that opens a file without the mutex
// (a put's append, a miss's read) reads the generation before it opens the
// file and compares it again under the mutex: when it changed, the offset it
// found or wrote belongs to the other files and must not be committed or
// answered.
#pragma once

#include <atomic>
#include <cstdint>

class StoreGeneration {
 public:
  // The generation now; taken before a file is opened without the mutex.
  static uint64_t current() { return counter().load(std::memory_order_acquire); }
  // Called by the compaction under the cache mutex, once the working
  // directory names the new store.
  static void advance() { counter().fetch_add(1, std::memory_order_acq_rel); }

 private:
  static std::atomic<uint64_t>& counter() {
    static std::atomic<uint64_t> generation{0};
    return generation;
  }
};
