// One cache of either policy, its capacity and a run of puts, gets and
// deletes all taken from the input. After every step: the list walked from
// first() is linked both ways and ends at last(), holds each key once, the
// same keys as the map (each mapped to its node), size is the node count and
// within capacity; the least-frequently-used order never rises towards the
// rear, and the list's index of counts gives the first node of every run.
// The replies are checked against a plain map of what was last stored.
//
// Input: byte 0 picks the policy, byte 1 the capacity (1..8); then per step
// one byte (operation, key) and, for a put, a length byte and value bytes.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "FuzzTree.h"
#include "KVStorage.h"
#include "kvcache/LRUCache.h"

namespace {

const std::string kKeys[] = {"a", "b", "c", "d", "ab", "ba", "", "k\xc3\xa9"};
constexpr char kValueBytes[] = {'x', 'y', 'z', ':', '\n', ' ', '\xff', '0'};
constexpr size_t kMaxSteps = 64;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  uint8_t next() { return pos < size ? data[pos++] : 0; }
};

std::string trace;  // the steps so far, for failure messages

[[noreturn]] void failStep(const std::string& what) { kvfuzz::fail(what + "\nsteps:\n" + trace); }

void checkStructure(const Cache& cache, bool lfu) {
  std::set<std::string> seen;
  const Node* previous = nullptr;
  int32_t count = 0;
  size_t runs = 0;  // runs of one count, each indexed by its first node
  for (const Node* node = cache.list->first(); node != nullptr; node = node->next) {
    if (node->prev != previous) failStep("node " + kvfuzz::shown(node->key) + " has a wrong prev link");
    if (!seen.insert(node->key).second) failStep("key " + kvfuzz::shown(node->key) + " is twice in the list");
    auto it = cache.cacheHashMap.find(node->key);
    if (it == cache.cacheHashMap.end() || it->second != node) {
      failStep("key " + kvfuzz::shown(node->key) + " is in the list but not mapped to its node");
    }
    if (lfu && previous != nullptr && previous->frequency < node->frequency) {
      failStep("count " + std::to_string(node->frequency) + " of " + kvfuzz::shown(node->key) + " stands behind " +
               std::to_string(previous->frequency) + " of " + kvfuzz::shown(previous->key));
    }
    if (previous == nullptr || previous->frequency != node->frequency) {
      ++runs;
      if (cache.list->first_of(node->frequency) != node) {
        failStep("first_of(" + std::to_string(node->frequency) + ") is not " + kvfuzz::shown(node->key));
      }
    }
    previous = node;
    if (++count > cache.capacity + 1) failStep("the list is longer than the capacity (a cycle?)");
  }
  if (cache.list->last() != previous) failStep("last() is not the node the walk ended at");
  if (cache.list->runs() != runs) {
    failStep(std::to_string(cache.list->runs()) + " counts indexed for " + std::to_string(runs) + " runs");
  }
  if (static_cast<size_t>(count) != cache.cacheHashMap.size()) {
    failStep("list of " + std::to_string(count) + " nodes, map of " + std::to_string(cache.cacheHashMap.size()));
  }
  if (cache.size != count) failStep("size " + std::to_string(cache.size) + " for " + std::to_string(count) + " nodes");
  if (count > cache.capacity) failStep("more nodes than the capacity " + std::to_string(cache.capacity));
}

void expectReply(const std::string& got, const std::string& want, const std::string& step) {
  if (got != want) failStep(step + " replied " + kvfuzz::shown(got) + ", expected " + kvfuzz::shown(want));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kvfuzz::enterScratchTree(argc, argv);
  // The caches log every step on std::cout; nobody reads it here.
  static std::ofstream discard("/dev/null");
  std::cout.rdbuf(discard.rdbuf());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  kvfuzz::clearWorkingDir();
  Reader in{data, size};
  const bool lfu = (in.next() & 1) != 0;
  const int32_t capacity = 1 + in.next() % 8;
  std::unique_ptr<Cache> cache;
  if (lfu) {
    cache = std::make_unique<LFUCache>(capacity);
  } else {
    cache = std::make_unique<LRUCache>(capacity);
  }
  trace = std::string(lfu ? "LFU" : "LRU") + " capacity " + std::to_string(capacity) + "\n";
  std::map<std::string, std::string> stored;  // live keys and their last stored values

  for (size_t step = 0; step < kMaxSteps && in.more(); ++step) {
    const uint8_t op = in.next();
    const std::string& key = kKeys[(op >> 2) % 8];
    const bool cached = cache->cacheHashMap.count(key) != 0;
    const auto storedIt = stored.find(key);
    switch (op & 3) {
      case 0:
      case 3: {
        std::string value;
        for (size_t n = in.next() % 5; n > 0; --n) value += kValueBytes[in.next() % 8];
        const std::string name = "put(" + kvfuzz::shown(key) + ", " + kvfuzz::shown(value) + ")";
        trace += name + "\n";
        expectReply(cache->put(key, value), (cached ? "update successfully!!:value" : "successfully added") + value,
                    name);
        stored[key] = value;
        if (!lfu && cache->list->first()->key != key) failStep(name + ": the key is not at the front");
        if (lfu && !cached && cache->list->last()->key != key) failStep(name + ": the new key is not at the rear");
        break;
      }
      case 1: {
        const std::string name = "get(" + kvfuzz::shown(key) + ")";
        trace += name + "\n";
        const std::string reply = cache->get(key);
        if (storedIt == stored.end() || (storedIt->second.empty() && !cached)) {
          expectReply(reply, "key not found", name);
          if (cache->cacheHashMap.count(key) != 0 && !cached) failStep(name + ": a key not found got cached");
        } else {
          expectReply(reply, storedIt->second, name);
          if (cache->cacheHashMap.count(key) == 0) failStep(name + ": the key read is not cached");
          if (!lfu && cache->list->first()->key != key) failStep(name + ": the key is not at the front");
        }
        break;
      }
      case 2: {
        const std::string name = "del(" + kvfuzz::shown(key) + ")";
        trace += name + "\n";
        std::string want = "key not found";
        if (cached) {
          want = (lfu ? "successfully deleted: " : "successfully deleted for key: ") + key;
        } else if (storedIt != stored.end()) {
          want = (lfu ? "successfully deleted: " : "successfully deleted") + key;
        }
        expectReply(cache->del(key), want, name);
        stored.erase(key);
        if (cache->cacheHashMap.count(key) != 0) failStep(name + ": the key stays cached");
        break;
      }
    }
    checkStructure(*cache, lfu);
  }
  // Every key reads as last stored after the run too.
  for (const std::string& key : kKeys) {
    const bool cached = cache->cacheHashMap.count(key) != 0;
    auto it = stored.find(key);
    const std::string want = it == stored.end() || (it->second.empty() && !cached) ? "key not found" : it->second;
    expectReply(cache->get(key), want, "final get(" + kvfuzz::shown(key) + ")");
    checkStructure(*cache, lfu);
  }
  return 0;
}
