// What keys chosen against the standard library's string hash cost the
// server's index, beside keys an honest client stores, in one run.
//
//   build/bench/key_hash_bench [--benchmark_filter=...]
//
// Index/0/N: N random keys of 192 printable bytes; Index/1/N: N keys of one
// and the same std::hash (tests/support/CollidingKeys.h), computed as anyone
// can compute them offline, also 192 bytes. Each iteration stores every key
// in a new index (LiveIndex::setLive) and then looks each up (find): the
// `call` counter is the time of one such call. With a hash whose seed the
// caller cannot know, both cost the same; under a fixed one, every call of
// the colliding keys walks a probe run of all the keys before it.
//
// CacheMap/<hasher>/<colliding>: the cache's map of keys to its entries, the
// std::unordered_map<std::string, Node*> that kvcache/LRUCache.h declares,
// filled with 4,096 keys, then each key looked up: `call` is one lookup.
// Under std::hash the colliding keys share one bucket's chain; under
// KeyHasher (keyHash) they spread.
//
// KeyHash/...: the hash itself, per key, the standard library's beside the
// index's, for keys of 13 bytes (the size docs/design.md's figures use) and
// of 192.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/index/KeyHash.h"
#include "store/index/LiveIndex.h"
#include "tests/support/CollidingKeys.h"

namespace {

constexpr size_t kKeyBytes = 192;  // 12 pieces of 16 bytes

// The keys of Index/<colliding>/<count>, made once per count.
const std::vector<std::string>& keysOf(bool colliding, size_t count) {
  static std::vector<std::string> random, chosen;
  std::vector<std::string>& keys = colliding ? chosen : random;
  if (keys.size() != count) {
    size_t pieces = 0;
    while ((size_t{1} << pieces) < count) ++pieces;
    keys = colliding ? kvtest::keysOfOneStdHash(pieces) : kvtest::randomKeys(count, kKeyBytes);
    // Shorter keys for fewer pieces: pad every key alike, which keeps one hash.
    for (std::string& key : keys) key.resize(kKeyBytes, 'p');
    keys.resize(count);
  }
  return keys;
}

void Index(benchmark::State& state) {
  const bool colliding = state.range(0) != 0;
  const std::vector<std::string>& keys = keysOf(colliding, static_cast<size_t>(state.range(1)));
  if (colliding && !kvtest::sameStdHash(keys)) {
    state.SkipWithError("the keys made to collide have different std::hash values: not this standard library's hash");
    return;
  }
  for (auto _ : state) {
    LiveIndex index;
    uint64_t offset = 0;
    for (const std::string& key : keys) index.setLive(key, offset++, 16);
    size_t found = 0;
    for (const std::string& key : keys) found += index.find(key).has_value() ? 1 : 0;
    if (found != keys.size()) {
      state.SkipWithError("a key stored is not found");
      return;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(colliding ? "keys of one std::hash" : "random keys");
  state.counters["call"] = benchmark::Counter(static_cast<double>(2 * keys.size()) * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Index)->ArgsProduct({{0, 1}, {1 << 10, 1 << 12}})->Unit(benchmark::kMillisecond);

template <typename Hasher>
void CacheMap(benchmark::State& state) {
  const bool colliding = state.range(0) != 0;
  const std::vector<std::string>& keys = keysOf(colliding, 1 << 12);
  std::unordered_map<std::string, void*, Hasher> map;
  for (const std::string& key : keys) map.emplace(key, nullptr);
  for (auto _ : state) {
    size_t found = 0;
    for (const std::string& key : keys) found += map.count(key);
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(colliding ? "keys of one std::hash" : "random keys");
  state.counters["call"] = benchmark::Counter(static_cast<double>(keys.size()) * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE(CacheMap, std::hash<std::string>)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(CacheMap, KeyHasher)->Arg(0)->Arg(1);

template <typename Hash>
void KeyHash(benchmark::State& state, Hash hash) {
  const std::vector<std::string> keys = kvtest::randomKeys(1024, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& key : keys) sum += hash(key);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["key"] = benchmark::Counter(static_cast<double>(keys.size()) * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(KeyHash, std_hash, [](std::string_view key) { return std::hash<std::string_view>{}(key); })
    ->Arg(13)
    ->Arg(192);
BENCHMARK_CAPTURE(KeyHash, index_hash, [](std::string_view key) { return keyHash(key); })->Arg(13)->Arg(192);

}  // namespace

BENCHMARK_MAIN();
