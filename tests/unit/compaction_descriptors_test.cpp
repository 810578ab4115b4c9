// The server's compaction while the connections hold every descriptor the
// connection bound lets them have: the compaction (every shard of the new
// store open at once) and a put beside it must find theirs in what the
// bound leaves free.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "compaction/OnlineCompaction.h"
#include "kvcache/LRUCache.h"
#include "service/OpenFileLimit.h"

namespace {

size_t openDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own
}

// The soft limit lowered to `limit` and descriptors held, standing for
// connections, until the object goes.
class HeldDescriptors {
 public:
  explicit HeldDescriptors(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit lowered = before_;
    lowered.rlim_cur = limit;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~HeldDescriptors() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  HeldDescriptors(const HeldDescriptors&) = delete;
  HeldDescriptors& operator=(const HeldDescriptors&) = delete;

  bool lowered() const { return lowered_; }
  // Holds `count` more; false when the system refused one.
  bool hold(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      held_.push_back(fd);
    }
    return true;
  }

 private:
  rlimit before_{};
  bool lowered_ = false;
  std::vector<int> held_;
};

// A key of the shard `shard` (-29 to 29): one byte whose value, read as
// signed, is that shard modulo 30.
std::string keyOfShard(int shard) { return std::string(1, static_cast<char>(shard >= 0 ? 60 + shard : shard - 30)); }

TEST(CompactionDescriptors, ACompactionAndAPutFitBesideConnectionsAtTheirBound) {
  kvtest::ScratchDir scratch;
  const std::string data = scratch.make("store/data");
  std::filesystem::create_directories(data);
  kvtest::WorkingDir cwd(data);
  kvtest::CaptureStdout quiet;
  LRUCache cache(8);
  // Every shard file holds a live record and a dead one.
  for (int shard = -29; shard <= 29; ++shard) {
    const std::string key = keyOfShard(shard);
    ASSERT_EQ(cache.put(key, "old"), "successfully addedold") << shard;
    ASSERT_EQ(cache.put(key, "new"), "update successfully!!:valuenew") << shard;
  }

  constexpr rlim_t kLimit = 512;
  HeldDescriptors connections(kLimit);
  if (!connections.lowered()) GTEST_SKIP() << "the open-file limit cannot be set to " << kLimit;
  // What this process holds already stands for the server's own; the
  // connections take the rest of their bound, and a put's shard and
  // metadata file are kept free beside the compaction.
  const size_t own = openDescriptors();
  ASSERT_LT(own, kLimit - connectionBound(kLimit));
  ASSERT_TRUE(connections.hold(connectionBound(kLimit) + 2)) << "cannot hold the connections' descriptors";

  const CompactionOutcome outcome = compactOnline(ServingStore{cache.store});
  EXPECT_TRUE(outcome.done) << "with " << kLimit - connectionBound(kLimit) << " descriptors beside the connections: "
                            << outcome.error;
}

}  // namespace
