// What each cache operation tells its caller beside its reply: the kind of
// reply and whether it hit, missed or evicted, for both policies, over real
// files, failed writes and reads included.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "TestSupport.h"
#include "kvcache/LRUCache.h"

namespace fs = std::filesystem;

namespace {

const char* nameOf(ReplyKind kind) {
  static const char* const names[] = {"Found",   "NotFound", "Stored",      "Updated",
                                      "Deleted", "Refused",  "WriteFailed", "ReadFailed"};
  return names[static_cast<size_t>(kind)];
}

}  // namespace

// Found by argument-dependent lookup, so in the namespace of the types.
void PrintTo(ReplyKind kind, std::ostream* out) { *out << nameOf(kind); }
std::ostream& operator<<(std::ostream& out, const CacheOutcome& o) {
  return out << nameOf(o.reply) << (o.hit ? " hit" : "") << (o.miss ? " miss" : "") << (o.evicted ? " evicted" : "");
}

namespace {

enum class Policy { LRU, LFU };
enum class Op { Get, Put, Del };
// What stands broken while one step runs.
enum class Broken { Nothing, Metadata, ShardOfKey };

std::unique_ptr<Cache> makeCache(Policy p, int32_t capacity) {
  if (p == Policy::LRU) return std::make_unique<LRUCache>(capacity);
  return std::make_unique<LFUCache>(capacity);
}

std::string run(Cache& cache, Op op, const std::string& key, const std::string& value) {
  switch (op) {
    case Op::Get:
      return cache.get(key);
    case Op::Put:
      return cache.put(key, value);
    case Op::Del:
      return cache.del(key);
  }
  return {};
}

// Puts a directory where the file at `path` was, and back again.
class DirectoryInPlace {
 public:
  explicit DirectoryInPlace(std::string path) : path_(std::move(path)) {
    if (fs::exists(path_)) fs::rename(path_, path_ + ".aside");
    fs::create_directory(path_);
  }
  ~DirectoryInPlace() {
    fs::remove(path_);
    if (fs::exists(path_ + ".aside")) fs::rename(path_ + ".aside", path_);
  }

 private:
  std::string path_;
};

struct Step {
  Op op;
  std::string key;
  std::string value;
  Broken broken;
  ReplyKind reply;
  bool hit;
  bool miss;
  bool evicted;
};

TEST(CacheOutcome, EachOperationTellsItsReplyKindAndCacheEvents) {
  const std::string tooLong(FileService::kMaxKeyBytes + 1, 'k');
  // Before the steps: "s", "t" and "u" stored by an earlier cache, so held only
  // by storage; the cache holds 2.
  const std::vector<Step> steps = {
      {Op::Put, "k1", "v1", Broken::Nothing, ReplyKind::Stored, false, false, false},
      {Op::Put, "k2", "v2", Broken::Nothing, ReplyKind::Stored, false, false, false},
      {Op::Put, "k1", "w1", Broken::Nothing, ReplyKind::Updated, false, false, false},
      {Op::Get, "k1", "", Broken::Nothing, ReplyKind::Found, true, false, false},
      // A key held only by storage is updated, not stored anew; k2 goes.
      {Op::Put, "s", "new", Broken::Nothing, ReplyKind::Updated, false, false, true},
      {Op::Get, "k2", "", Broken::Nothing, ReplyKind::Found, false, true, true},
      {Op::Get, "never", "", Broken::Nothing, ReplyKind::NotFound, false, true, false},
      {Op::Del, "k2", "", Broken::Nothing, ReplyKind::Deleted, false, false, false},
      {Op::Del, "k2", "", Broken::Nothing, ReplyKind::NotFound, false, false, false},
      {Op::Get, "k2", "", Broken::Nothing, ReplyKind::NotFound, false, true, false},
      // A deleted key stored again is stored anew.
      {Op::Put, "k2", "back", Broken::Nothing, ReplyKind::Stored, false, false, false},
      {Op::Put, tooLong, "v", Broken::Nothing, ReplyKind::Refused, false, false, false},
      {Op::Put, "x", "v", Broken::Metadata, ReplyKind::WriteFailed, false, false, false},
      {Op::Del, "k1", "", Broken::Metadata, ReplyKind::WriteFailed, false, false, false},
      // The value read is answered even when storing it again fails.
      {Op::Get, "t", "", Broken::Metadata, ReplyKind::Found, false, true, false},
      {Op::Get, "u", "", Broken::ShardOfKey, ReplyKind::ReadFailed, false, true, false},
  };
  for (Policy policy : {Policy::LRU, Policy::LFU}) {
    kvtest::ScratchDir dir;
    kvtest::WorkingDir into(dir.path());
    {
      kvtest::CaptureStdout quiet;
      auto earlier = makeCache(Policy::LRU, 1);
      ASSERT_EQ(earlier->put("s", "stored"), "successfully addedstored");
      ASSERT_EQ(earlier->put("t", "stored"), "successfully addedstored");
      ASSERT_EQ(earlier->put("u", "stored"), "successfully addedstored");
    }
    auto cache = makeCache(policy, 2);
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      const char* opName[] = {"GET", "PUT", "DEL"};
      SCOPED_TRACE(std::string(policy == Policy::LRU ? "LRU" : "LFU") + ", step " + std::to_string(i + 1) + ": " +
                   opName[static_cast<int>(s.op)] + " " + s.key.substr(0, 12) + " " + s.value);
      std::unique_ptr<DirectoryInPlace> broken;
      if (s.broken == Broken::Metadata) broken = std::make_unique<DirectoryInPlace>(kMetadataPath);
      if (s.broken == Broken::ShardOfKey) broken = std::make_unique<DirectoryInPlace>(FileService().getFilePath(s.key));
      {
        kvtest::CaptureStdout quiet;
        run(*cache, s.op, s.key, s.value);
      }
      const CacheOutcome& got = Cache::lastOutcome();
      EXPECT_EQ(got.reply, s.reply) << got;
      EXPECT_EQ(got.hit, s.hit) << got;
      EXPECT_EQ(got.miss, s.miss) << got;
      EXPECT_EQ(got.evicted, s.evicted) << got;
    }
  }
}

TEST(CacheOutcome, IsEachThreadsOwn) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir into(dir.path());
  kvtest::CaptureStdout quiet;
  LRUCache cache(4);
  cache.put("k", "v");
  ASSERT_EQ(Cache::lastOutcome().reply, ReplyKind::Stored);
  std::thread other([&cache] {
    cache.get("missing");
    EXPECT_EQ(Cache::lastOutcome().reply, ReplyKind::NotFound);
  });
  other.join();
  EXPECT_EQ(Cache::lastOutcome().reply, ReplyKind::Stored) << "another thread's get left this thread's outcome";
}

}  // namespace
