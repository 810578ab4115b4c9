// Cost of the store's value operations and of loading the metadata index.
//
// The store works on files named relative to the working directory, so the
// program makes a scratch directory under the system temp dir, works inside
// it, and removes it at the end. Each benchmark starts from an empty store.
//
// The index load is measured beside a plain baseline over the same file: a
// line-by-line std::getline read into an unordered_map of small records. Both
// report lines per second and the resident memory their map takes per key,
// from /proc/self/statm before and after the load.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BenchScratch.h"
#include "KVStorage.h"
#include "NumberedKeys.h"

namespace fs = std::filesystem;

namespace {

BenchScratch* scratch = nullptr;

constexpr size_t kKeys = 1000;

// pushKeyFile cycling over 1000 keys of 8 bytes; arg: value bytes.
void BM_pushKeyFile(benchmark::State& state) {
  scratch->resetStore();
  const auto keys = numberedKeys('k', kKeys);
  const std::string value(static_cast<size_t>(state.range(0)), 'v');
  FileService store;
  size_t i = 0;
  for (auto _ : state) {
    if (store.pushKeyFile(keys[i], value) != 1) {
      state.SkipWithError("pushKeyFile refused");
      break;
    }
    if (++i == kKeys) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pushKeyFile)->Arg(8)->Arg(255)->UseRealTime();

// getValue of stored keys, cycling over 1000 keys; arg: value bytes.
void BM_getValue(benchmark::State& state) {
  scratch->resetStore();
  const auto keys = numberedKeys('k', kKeys);
  const std::string value(static_cast<size_t>(state.range(0)), 'v');
  FileService store;
  for (const auto& key : keys) store.pushKeyFile(key, value);
  size_t i = 0;
  for (auto _ : state) {
    std::string got = store.getValue(keys[i]);
    if (got.size() != value.size()) {
      state.SkipWithError("getValue lost a value");
      break;
    }
    benchmark::DoNotOptimize(got);
    if (++i == kKeys) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_getValue)->Arg(8)->Arg(255)->UseRealTime();

// getValue of a key that has no record: answered from the index alone.
void BM_getValue_absent(benchmark::State& state) {
  scratch->resetStore();
  const auto keys = numberedKeys('k', kKeys);
  FileService store;
  for (const auto& key : keys) store.pushKeyFile(key, "value");
  const std::string absent = "absent0";
  for (auto _ : state) benchmark::DoNotOptimize(store.getValue(absent));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_getValue_absent)->UseRealTime();

// ---- metadata index load ------------------------------------------------------

// Path of a metadata file of `lines` lines over `keys` distinct keys (line j
// is about key j modulo keys; every 16th line marks its key deleted), made
// once per shape in a directory of its own.
fs::path metadataFile(size_t lines, size_t keys) {
  static std::unordered_map<std::string, fs::path> made;
  const std::string shape = "meta-" + std::to_string(lines) + "-" + std::to_string(keys);
  if (auto it = made.find(shape); it != made.end()) return it->second;
  fs::path dir = scratch->path() / shape;
  fs::create_directory(dir);
  fs::path file = dir / kMetadataPath;
  std::string text;
  text.reserve(lines * 28);
  uint64_t offset = 0;
  for (size_t j = 0; j < lines; ++j) {
    const std::string key = numbered('k', j % keys);
    const int32_t size = static_cast<int32_t>(1 + (j * 37) % 255);
    offset += key.size();
    text += key;
    text += ':';
    text += std::to_string(size);
    text += ':';
    text += std::to_string(offset);
    text += (j % 16 == 15) ? ":1\n" : ":0\n";
    offset += static_cast<uint64_t>(size);
  }
  std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  made.emplace(shape, file);
  return file;
}

// Resident bytes of the process.
long residentBytes() {
  long total = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &total, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * ::sysconf(_SC_PAGESIZE);
}

using Clock = std::chrono::steady_clock;

// Shared frame of the two loaders: each iteration gives back freed heap to the
// system, takes the resident size, times one load into a fresh map, gives back
// what the load freed (its read buffer), takes the resident size again, and
// drops the map. Only the load itself is timed.
template <typename Load>
void measureLoad(benchmark::State& state, Load load) {
  const size_t lines = static_cast<size_t>(state.range(0));
  const size_t keys = static_cast<size_t>(state.range(1));
  const fs::path file = metadataFile(lines, keys);
  double seconds = 0;
  double bytesPerKey = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const long before = residentBytes();
    const auto start = Clock::now();
    auto [loaded, keep] = load(file);
    const std::chrono::duration<double> took = Clock::now() - start;
    // The read buffer is freed by now; give it back so that only the map counts.
    ::malloc_trim(0);
    const long after = residentBytes();
    if (loaded != keys) {
      state.SkipWithError("the load lost keys");
      break;
    }
    state.SetIterationTime(took.count());
    seconds += took.count();
    bytesPerKey += static_cast<double>(after - before) / static_cast<double>(keys);
    keep.reset();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lines_per_s"] = n > 0 ? static_cast<double>(lines) * n / seconds : 0;
  state.counters["rss_bytes_per_key"] = n > 0 ? bytesPerKey / n : 0;
  state.counters["keys"] = static_cast<double>(keys);
}

// The store's own loader: a fresh FileService loading "metadata.txt" from the
// working directory.
void BM_getMetaData(benchmark::State& state) {
  measureLoad(state, [](const fs::path& file) {
    fs::current_path(file.parent_path());
    auto store = std::make_shared<FileService>();
    store->getMetaData();
    fs::current_path(scratch->path() / "store");
    return std::pair<size_t, std::shared_ptr<void>>(store->fileMetaDataMap.size(), store);
  });
}

// Baseline: the plain way to read the same file.
struct SmallRecord {
  uint64_t offset;
  int32_t val_size;
  bool deleted;
};

void BM_getline_baseline(benchmark::State& state) {
  measureLoad(state, [](const fs::path& file) {
    auto map = std::make_shared<std::unordered_map<std::string, SmallRecord>>();
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const size_t a = line.find(':');
      const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
      const size_t c = b == std::string::npos ? b : line.find(':', b + 1);
      if (c == std::string::npos) continue;
      SmallRecord record{};
      const char* text = line.data();
      if (std::from_chars(text + a + 1, text + b, record.val_size).ec != std::errc()) continue;
      if (std::from_chars(text + b + 1, text + c, record.offset).ec != std::errc()) continue;
      record.deleted = std::string_view(line).substr(c + 1) != "0";
      (*map).insert_or_assign(line.substr(0, a), record);
    }
    return std::pair<size_t, std::shared_ptr<void>>(map->size(), map);
  });
}

// Shapes {lines, keys}: one line per key, a short history, and a long
// history of few keys (10,000,000 lines over 1000 keys), where the memory must follow
// the keys.
void loadShapes(benchmark::internal::Benchmark* b) {
  b->Args({1000000, 1000000})->Args({1000000, 100000})->Args({10000000, 1000})->Args({1000, 1000});
}
BENCHMARK(BM_getMetaData)->Apply(loadShapes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_getline_baseline)->Apply(loadShapes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    BenchScratch dir("kv-storage-bench");
    scratch = &dir;
    benchmark::RunSpecifiedBenchmarks();
    scratch = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
