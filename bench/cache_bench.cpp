// Operations per second of the two caches, get (hit, miss answered from
// storage, not found), put (new key, update) and del, with the caches' log
// going to /dev/null or to a file.
//
// The caches log every operation to standard output, flushing each line. Each
// benchmark points the process's file descriptor 1 at the chosen sink for its
// set-up and measured loop, and puts it back before it returns, so the
// library's result lines still reach the real standard output.
//
// The store works on files named relative to the working directory: the
// program works in a scratch directory under the system temp dir, removed at
// the end; each benchmark starts from an empty store.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "KVStorage.h"
#include "NumberedKeys.h"
#include "kvcache/LRUCache.h"

namespace fs = std::filesystem;

namespace {

BenchScratch* scratch = nullptr;

enum class Sink { DevNull, File };

fs::path logFile() { return scratch->path() / "cache-log.out"; }

// Points file descriptor 1 at the sink while alive. Both the C++ stream and
// C stdio are flushed on either side, so no line crosses over.
class StdoutTo {
 public:
  explicit StdoutTo(Sink sink) {
    const std::string path = sink == Sink::DevNull ? std::string("/dev/null") : logFile().string();
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved_ < 0 || fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
      std::perror("redirecting standard output");
      std::exit(1);
    }
    ::close(fd);
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;
  ~StdoutTo() {
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

enum class Policy { LRU, LFU };

std::unique_ptr<Cache> makeCache(Policy policy, int32_t capacity) {
  if (policy == Policy::LRU) return std::make_unique<LRUCache>(capacity);
  return std::make_unique<LFUCache>(capacity);
}

constexpr int32_t kCapacity = 1000;
const std::string kValue = "value-16-bytes!!";

// Puts `keys` into the cache; every one is new to it.
void fill(Cache& cache, const std::vector<std::string>& keys) {
  for (const auto& key : keys) cache.put(key, kValue);
}

Sink currentSink = Sink::DevNull;

// Counts the log bytes written to the file sink from its construction, just
// before a measured loop, to its destruction, just after it, less what the
// set-up steps run through skip() wrote; sets "log_bytes_per_op".
class LogMeter {
 public:
  explicit LogMeter(benchmark::State& state) : state_(state), start_(position()) {}
  LogMeter(const LogMeter&) = delete;
  LogMeter& operator=(const LogMeter&) = delete;
  ~LogMeter() {
    const off_t bytes = position() - start_ - skipped_;
    if (currentSink == Sink::File && state_.iterations() > 0) {
      state_.counters["log_bytes_per_op"] = static_cast<double>(bytes) / static_cast<double>(state_.iterations());
    }
  }
  template <typename Step>
  void skip(Step step) {
    const off_t before = position();
    step();
    skipped_ += position() - before;
  }

 private:
  static off_t position() {
    std::cout.flush();
    std::fflush(stdout);
    return ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
  }
  benchmark::State& state_;
  off_t start_;
  off_t skipped_ = 0;
};

using Body = void (*)(benchmark::State&, Cache&, Policy);

// The frame of every cache benchmark: sink, empty store, optional keys stored
// beforehand (loaded by the cache's constructor), the cache, then the body.
void run(benchmark::State& state, Policy policy, Sink sink, int32_t capacity, size_t storedBefore, Body body) {
  StdoutTo redirect(sink);
  currentSink = sink;
  scratch->resetStore();
  if (storedBefore > 0) {
    FileService store;
    for (const auto& key : numberedKeys('s', storedBefore)) store.pushKeyFile(key, kValue);
  }
  auto cache = makeCache(policy, capacity);
  body(state, *cache, policy);
  cache.reset();
  state.SetItemsProcessed(state.iterations());
}

// get of cached keys, round robin over a full cache of 1000. Under LFU the
// entries stand in the order they were put, all counts within one of each
// other, so no hit walks: this is the cheapest hit of both policies.
void getHit(benchmark::State& state, Cache& cache, Policy) {
  const auto keys = numberedKeys('h', kCapacity);
  fill(cache, keys);
  size_t i = 0;
  LogMeter meter(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}

// get of keys that only storage holds: 2000 stored keys read round robin past
// a full cache of 1000 others. Each get misses, reads the value from its
// shard file, evicts the rear and writes the value through again. Under LRU
// a key was read 1999 gets ago, long evicted; under LFU the 999 entries put
// first stay, and each miss evicts the previous miss from the rear. The
// "hits" counter checks that none of them was a hit.
void getMiss(benchmark::State& state, Cache& cache, Policy) {
  const auto hot = numberedKeys('h', kCapacity);
  fill(cache, hot);
  const auto stored = numberedKeys('s', 2 * kCapacity);
  size_t i = 0;
  size_t hits = 0;
  LogMeter meter(state);
  for (auto _ : state) {
    hits += cache.cacheHashMap.count(stored[i]);
    benchmark::DoNotOptimize(cache.get(stored[i]));
    if (++i == stored.size()) i = 0;
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// get of keys that were never stored: "key not found" from the index alone.
void getNotFound(benchmark::State& state, Cache& cache, Policy) {
  fill(cache, numberedKeys('h', kCapacity));
  const auto absent = numberedKeys('a', kCapacity);
  size_t i = 0;
  LogMeter meter(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get(absent[i]));
    if (++i == absent.size()) i = 0;
  }
}

// put of a key never seen before into a full cache: an eviction and a write.
void putNew(benchmark::State& state, Cache& cache, Policy) {
  fill(cache, numberedKeys('h', kCapacity));
  size_t i = 0;
  LogMeter meter(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.put(numbered('n', i++), kValue));
  }
}

// put of cached keys, round robin over a full cache of 1000.
void putUpdate(benchmark::State& state, Cache& cache, Policy) {
  const auto keys = numberedKeys('h', kCapacity);
  fill(cache, keys);
  const std::string value = "other-16-bytes!!";
  size_t i = 0;
  LogMeter meter(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.put(keys[i], value));
    if (++i == keys.size()) i = 0;
  }
}

// del of cached keys; when all 1000 are gone they are put back with the timer
// stopped.
void delCached(benchmark::State& state, Cache& cache, Policy) {
  const auto keys = numberedKeys('h', kCapacity);
  fill(cache, keys);
  size_t i = 0;
  LogMeter meter(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.del(keys[i]));
    if (++i == keys.size()) {
      state.PauseTiming();
      meter.skip([&] { fill(cache, keys); });
      i = 0;
      state.ResumeTiming();
    }
  }
}

// del of keys that were never stored: "key not found" from the index alone.
void delNotFound(benchmark::State& state, Cache& cache, Policy) {
  fill(cache, numberedKeys('h', kCapacity));
  const auto absent = numberedKeys('a', kCapacity);
  size_t i = 0;
  LogMeter meter(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.del(absent[i]));
    if (++i == absent.size()) i = 0;
  }
}

// LFU hits on a full cache of `range(0)` entries, all put at count 1. Arg 1
// reads the rear entry: its raised count passes every entry of its old count,
// all the others at the start of a round and none at its end, when all stand
// at the next count and the next round begins. Arg 0 reads the front entry,
// which passes nobody.
void lfuHitWalk(benchmark::State& state, Cache& cache, Policy) {
  const size_t count = static_cast<size_t>(state.range(0));
  const bool rear = state.range(1) != 0;
  fill(cache, numberedKeys('h', count));
  LogMeter meter(state);
  for (auto _ : state) {
    const std::string key = rear ? cache.list->last()->key : cache.list->first()->key;
    benchmark::DoNotOptimize(cache.get(key));
  }
  state.SetLabel(rear ? "rear: passes its count" : "front: passes nobody");
}

// A full cache of `capacity` entries of one policy, filled through put with
// the keys in `keys`. Filling a million entries writes as many records
// through, so each cache is filled once and kept while the benchmarks that
// read it run one after another (repetitions included); asking for another
// policy or capacity frees it and fills the next.
struct FilledCache {
  Policy policy = Policy::LRU;
  int32_t capacity = 0;
  std::unique_ptr<Cache> cache;
  std::vector<std::string> keys;
};
FilledCache filled;

Cache& filledCache(Policy policy, int32_t capacity) {
  if (filled.cache == nullptr || filled.policy != policy || filled.capacity != capacity) {
    filled.cache.reset();
    scratch->resetStore();
    filled.policy = policy;
    filled.capacity = capacity;
    filled.keys = numberedKeys('h', static_cast<size_t>(capacity));
    filled.cache = makeCache(policy, capacity);
    fill(*filled.cache, filled.keys);
  }
  return *filled.cache;
}

// get of cached keys chosen uniformly at random (xorshift, reduced to the
// range by a multiply) from a full cache of range(0) entries. Under LFU the
// counts spread apart as the hits fall, so a raised count has entries of its
// own count and lower ones in front of it to pass. The two policies log a
// different number of lines per hit (LRU two, LFU one), and writing them
// costs more than the rest of a hit: with `muted` the log's stream is put in
// a failed state for the measured loop, so that its lines are composed but
// not written, and what is left is the map and the list.
void getHitUniform(benchmark::State& state, Policy policy, bool muted) {
  StdoutTo redirect(Sink::DevNull);
  currentSink = Sink::DevNull;
  Cache& cache = filledCache(policy, static_cast<int32_t>(state.range(0)));
  const std::vector<std::string>& keys = filled.keys;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  if (muted) std::cout.setstate(std::ios::badbit);
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::string& key = keys[static_cast<size_t>(((x >> 32) * keys.size()) >> 32)];
    benchmark::DoNotOptimize(cache.get(key));
  }
  std::cout.clear();
  // Every key read was cached: the filled cache evicted nothing.
  state.counters["entries_not_cached"] = static_cast<double>(keys.size() - cache.cacheHashMap.size());
  state.SetItemsProcessed(state.iterations());
}

// The bare I/O that one put of a new key must do by design, with nothing
// else: the shard file opened for appending, key and value appended, the
// position taken, the metadata line appended to its own file, both closed,
// and one flushed log line. The cache's put_new beside it is the time a put
// spends under the cache's lock.
void bareDescribedPut(benchmark::State& state, Sink sink) {
  StdoutTo redirect(sink);
  currentSink = sink;
  scratch->resetStore();
  const std::string line = "thread:140000000000000 | LRUCache | added successfully!!:value" + kValue;
  size_t i = 0;
  LogMeter meter(state);
  for (auto _ : state) {
    const std::string key = numbered('n', i++);
    int32_t hash = 0;
    for (char c : key) hash += static_cast<signed char>(c);
    const std::string shardPath = std::to_string(hash % 30) + ".txt";
    FILE* shard = std::fopen(shardPath.c_str(), "a+");
    std::fwrite(key.data(), 1, key.size(), shard);
    const long offset = std::ftell(shard);
    std::fwrite(kValue.data(), 1, kValue.size(), shard);
    const std::string meta = key + ":" + std::to_string(kValue.size()) + ":" + std::to_string(offset) + ":0\n";
    FILE* metadata = std::fopen("metadata.txt", "a+");
    std::fwrite(meta.data(), 1, meta.size(), metadata);
    std::fclose(metadata);
    std::fflush(shard);
    std::fclose(shard);
    std::cout << "\x1b[37m" << line << "\x1b[0m" << std::endl;
  }
  state.SetItemsProcessed(state.iterations());
}

struct Case {
  const char* name;
  Body body;
  size_t storedBefore;
};

const Case kCases[] = {
    {"get_hit", getHit, 0},           {"get_miss_storage", getMiss, 2 * kCapacity},
    {"get_not_found", getNotFound, 0}, {"put_new", putNew, 0},
    {"put_update", putUpdate, 0},     {"del_cached", delCached, 0},
    {"del_not_found", delNotFound, 0},
};

void registerAll() {
  for (Policy policy : {Policy::LRU, Policy::LFU}) {
    for (Sink sink : {Sink::DevNull, Sink::File}) {
      const std::string prefix = std::string(policy == Policy::LRU ? "LRUCache" : "LFUCache") + "/";
      const std::string suffix = sink == Sink::DevNull ? "/devnull" : "/file";
      for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((prefix + c.name + suffix).c_str(),
                                     [policy, sink, c](benchmark::State& state) {
                                       run(state, policy, sink, kCapacity, c.storedBefore, c.body);
                                     })
            ->UseRealTime();
      }
    }
  }
  for (Sink sink : {Sink::DevNull, Sink::File}) {
    const std::string name = std::string("BareDescribedIO/put_new") + (sink == Sink::DevNull ? "/devnull" : "/file");
    benchmark::RegisterBenchmark(name.c_str(), [sink](benchmark::State& state) { bareDescribedPut(state, sink); })
        ->UseRealTime();
  }
  // Both policies at each size, side by side, each cache filled once.
  for (int64_t entries : {1000, 100000, 1000000}) {
    for (Policy policy : {Policy::LRU, Policy::LFU}) {
      for (bool muted : {false, true}) {
        const std::string name = std::string(policy == Policy::LRU ? "LRUCache" : "LFUCache") + "/get_hit_uniform" +
                                 (muted ? "/muted" : "/devnull");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [policy, muted](benchmark::State& state) { getHitUniform(state, policy, muted); })
            ->ArgName("entries")
            ->Arg(entries)
            ->UseRealTime();
      }
    }
  }
  for (Sink sink : {Sink::DevNull, Sink::File}) {
    const std::string name = std::string("LFUCache/get_hit_equal_counts") + (sink == Sink::DevNull ? "/devnull" : "/file");
    benchmark::RegisterBenchmark(name.c_str(),
                                 [sink](benchmark::State& state) {
                                   run(state, Policy::LFU, sink, static_cast<int32_t>(state.range(0)), 0, lfuHitWalk);
                                 })
        ->ArgNames({"entries", "rear"})
        ->Args({10000, 0})
        ->Args({10000, 1})
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    BenchScratch dir("kv-cache-bench");
    scratch = &dir;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    filled.cache.reset();
    scratch = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
