// What one cache entry costs in resident memory, for sizing CACHE_SIZE.
//
//   cache_entry_memory [KEYS] [VALUE_BYTES]     (default: 1000000 100)
//
// For each policy, two child processes in turn, each in a scratch store of
// its own, put the same KEYS keys of 13 bytes ("key" and ten digits) with
// values of VALUE_BYTES bytes: one with a cache of KEYS entries, which
// holds them all, one with a cache of 1, which holds none of them. Both
// keep the same index of KEYS keys, so the difference of their resident
// memory (VmRSS) after the puts, divided by KEYS, is what an entry costs:
// its key and value, its list node and its slot in the cache's map, with
// the allocator's overhead. The per-call log lines are off (as with
// LOG_OPERATIONS 0), so nothing goes to standard output but the result.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "BenchScratch.h"
#include "KVStorage.h"
#include "kvcache/CacheOutcome.h"
#include "kvcache/LRUCache.h"
#include "logs/colorlog.h"

namespace {

enum class Policy { LRU, LFU };

// VmRSS of this process in bytes; 0 when it cannot be read.
uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// "key" and `i` in ten digits: 13 bytes.
std::string keyOf(uint64_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "key%010llu", static_cast<unsigned long long>(i));
  return text;
}

// In a child: the resident memory after putting `keys` keys into a cache
// of `capacity` entries; 0 on failure.
uint64_t residentAfterPuts(Policy policy, int32_t capacity, uint64_t keys, size_t valueBytes) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child < 0) return 0;
  if (child == 0) {
    ::close(fds[0]);
    uint64_t rss = 0;
    {
      BenchScratch scratch("cache-entry-memory");
      colorlog::setOperationLines(false);
      std::unique_ptr<Cache> cache;
      if (policy == Policy::LRU) {
        cache = std::make_unique<LRUCache>(capacity);
      } else {
        cache = std::make_unique<LFUCache>(capacity);
      }
      const std::string value(valueBytes, 'v');
      bool failed = false;
      for (uint64_t i = 0; i < keys && !failed; ++i) {
        cache->put(keyOf(i), value);
        const ReplyKind reply = Cache::lastOutcome().reply;
        failed = reply != ReplyKind::Stored && reply != ReplyKind::Updated;
      }
      rss = failed ? 0 : residentBytes();
    }
    const ssize_t written = ::write(fds[1], &rss, sizeof rss);
    ::_exit(written == sizeof rss ? 0 : 1);
  }
  ::close(fds[1]);
  uint64_t rss = 0;
  if (::read(fds[0], &rss, sizeof rss) != sizeof rss) rss = 0;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return rss;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t keys = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t valueBytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  if (keys == 0 || keys > INT32_MAX || valueBytes == 0 || valueBytes > FileService::kMaxValueBytes) {
    std::fprintf(stderr, "usage: cache_entry_memory [KEYS (1..2^31-1)] [VALUE_BYTES (1..%zu)]\n",
                 FileService::kMaxValueBytes);
    return 2;
  }
  std::printf("%llu keys of 13 bytes, values of %zu bytes\n", static_cast<unsigned long long>(keys), valueBytes);
  std::printf("%-6s %16s %16s %16s\n", "policy", "RSS, cache of 1", "RSS, all cached", "bytes per entry");
  for (Policy policy : {Policy::LRU, Policy::LFU}) {
    const uint64_t none = residentAfterPuts(policy, 1, keys, valueBytes);
    const uint64_t all = residentAfterPuts(policy, static_cast<int32_t>(keys), keys, valueBytes);
    if (none == 0 || all == 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    std::printf("%-6s %13.1f MiB %13.1f MiB %16.1f\n", policy == Policy::LRU ? "LRU" : "LFU", none / 1048576.0,
                all / 1048576.0, (static_cast<double>(all) - static_cast<double>(none)) / static_cast<double>(keys));
  }
  return 0;
}
