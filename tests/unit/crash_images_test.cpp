// What a machine crash leaves of the store, in each sync mode. A kill -9
// keeps the page cache and so says nothing about syncing; here the file
// calls go through CrashFiles, which knows what was synced and makes crash
// images at random moments while workers put, delete and get their keys
// side by side. The store's own loader and cache then start on each image,
// as the server does, and `check`'s code looks it over:
//   always    every change acknowledged before the crash is there, with its
//             latest value; every acknowledged delete stays deleted
//   everysec  every change acknowledged before the start of the last sync
//             round that finished is there (the rounds run on a thread of
//             the test, back to back: the clock here is the rounds)
//   every mode  the store starts, no get answers bytes that were not a
//             value stored for that key, and check finds nothing wrong but
//             the unsynced tail
// KV_CRASH_SCALE (default 1) runs that many workloads, each with its own
// seed and images, for the soak in bench/; the images of one are checked
// before the next starts, so memory stays that of one.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CrashFiles.h"
#include "KVStorage.h"
#include "TestSupport.h"
#include "compaction/OnlineCompaction.h"
#include "kvcache/LRUCache.h"
#include "store/directory/DirectoryLock.h"
#include "store/durability/StoreSync.h"
#include "store/format/MetadataLine.h"
#include "store/format/RecordChecksums.h"
#include "storetool/StoreCheck.h"

namespace {

using kvtest::CrashFiles;
using kvtest::CrashImage;
using kvtest::CrashVariant;

constexpr int kWorkers = 4;
constexpr int kKeysPerWorker = 12;
constexpr size_t kCacheEntries = 4;  // small: gets miss and write their values again
constexpr std::array<CrashVariant, 4> kVariants{CrashVariant::SyncedOnly, CrashVariant::TailInPart,
                                                CrashVariant::TailZeroed, CrashVariant::Mixed};

int scale() {
  const char* text = std::getenv("KV_CRASH_SCALE");
  const int value = text != nullptr ? std::atoi(text) : 1;
  return value < 1 ? 1 : value;
}

std::string keyName(int worker, int key) { return "w" + std::to_string(worker) + "-key" + std::to_string(key); }

struct Op {
  enum class Kind { Put, Del, Get } kind;
  int key;
  std::string value;  // a Put's, unique to it
};

// Each worker's fixed list of operations on its own keys, so that a key's
// history is one thread's order.
std::vector<Op> planFor(int worker, size_t count, std::mt19937& random) {
  std::vector<Op> plan;
  for (size_t i = 0; i < count; ++i) {
    const int key = static_cast<int>(random() % kKeysPerWorker);
    const unsigned pick = random() % 10;
    if (pick < 6) {
      std::string value = "v" + std::to_string(worker) + "." + std::to_string(key) + "." + std::to_string(i) + "-";
      value.append(random() % 24, static_cast<char>('a' + random() % 26));
      plan.push_back({Op::Kind::Put, key, std::move(value)});
    } else {
      plan.push_back({pick < 8 ? Op::Kind::Del : Op::Kind::Get, key, {}});
    }
  }
  return plan;
}

// One crash point.
struct Moment {
  CrashImage image;
  CrashVariant variant;
  std::array<size_t, kWorkers> acked{};    // each worker's operations acknowledged before the image
  std::array<size_t, kWorkers> durable{};  // of those, the ones the mode promises to keep
};

// Runs the plans on one cache in the working directory while CrashFiles
// takes images of it.
// Puts the pair; whether the cache stored it (its outcome, not its reply).
bool putStores(Cache& cache, const std::string& key, const std::string& value) {
  cache.put(key, value);
  const ReplyKind kind = Cache::lastOutcome().reply;
  return kind == ReplyKind::Stored || kind == ReplyKind::Updated;
}

class Workload {
 public:
  Workload(SyncMode mode, unsigned seed, const std::string& dir, size_t opsPerWorker, size_t maxMoments)
      : mode_(mode), maxMoments_(maxMoments), random_(seed) {
    for (int w = 0; w < kWorkers; ++w) plans_[w] = planFor(w, opsPerWorker, random_);
    std::string why;
    EXPECT_TRUE(StoreSync::process().configure(mode, false, why)) << why;
    CrashFiles::watch(dir, [this] { crashPoint(); });
  }

  void run() {
    LRUCache cache(kCacheEntries);
    std::atomic<bool> working{true};
    std::thread rounds;
    if (mode_ == SyncMode::EverySecond) rounds = std::thread([&] { syncRounds(working); });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) workers.emplace_back([&, w] { work(cache, w); });
    for (auto& worker : workers) worker.join();
    working = false;
    if (rounds.joinable()) rounds.join();
    CrashFiles::unwatch();
  }

  const std::vector<Op>& plan(int worker) const { return plans_[worker]; }
  const std::vector<Moment>& moments() const { return moments_; }
  size_t refusedReplies() const { return refused_; }

 private:
  void work(Cache& cache, int w) {
    const std::vector<Op>& plan = plans_[w];
    for (size_t i = 0; i < plan.size(); ++i) {
      const std::string key = keyName(w, plan[i].key);
      if (plan[i].kind == Op::Kind::Put) {
        if (!putStores(cache, key, plan[i].value)) ++refused_;
      } else if (plan[i].kind == Op::Kind::Del) {
        if (cache.del(key).rfind("write failed", 0) == 0) ++refused_;
      } else {
        cache.get(key);
      }
      acked_[w].store(i + 1, std::memory_order_release);
    }
  }

  // everysec's rounds, back to back: what was acknowledged when a round
  // began is on the disk once it has finished.
  void syncRounds(const std::atomic<bool>& working) {
    while (working) {
      std::array<size_t, kWorkers> before{};
      for (int w = 0; w < kWorkers; ++w) before[w] = acked_[w].load(std::memory_order_acquire);
      StoreSync::process().syncRound();
      {
        std::lock_guard<std::mutex> lock(roundMutex_);
        roundDurable_ = before;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing only, not a wait for anything
    }
  }

  // Called by CrashFiles with its lock held: no file of the store changes now.
  void crashPoint() {
    if (moments_.size() >= maxMoments_ || random_() % 100 >= 12) return;
    Moment moment;
    moment.variant = kVariants[moments_.size() % kVariants.size()];
    for (int w = 0; w < kWorkers; ++w) moment.acked[w] = acked_[w].load(std::memory_order_acquire);
    if (mode_ == SyncMode::Always) {
      moment.durable = moment.acked;
    } else if (mode_ == SyncMode::EverySecond) {
      std::lock_guard<std::mutex> lock(roundMutex_);
      moment.durable = roundDurable_;
    }
    moment.image = CrashFiles::capture(moment.variant, random_);
    moments_.push_back(std::move(moment));
  }

  const SyncMode mode_;
  const size_t maxMoments_;
  std::array<std::vector<Op>, kWorkers> plans_;
  std::array<std::atomic<size_t>, kWorkers> acked_{};
  std::atomic<size_t> refused_{0};
  std::mutex roundMutex_;  // guards roundDurable_
  std::array<size_t, kWorkers> roundDurable_{};
  // Guarded by CrashFiles' lock (only crashPoint touches them while the
  // workload runs).
  std::mt19937 random_;
  std::vector<Moment> moments_;
};

// What the checks found over all images of a mode.
struct Tally {
  size_t images = 0;
  size_t keysChecked = 0;
  size_t lost = 0;          // an answer older than the mode promises, or none
  size_t foreign = 0;       // bytes that were never a value of the key
  size_t startFailed = 0;   // the loader refused the image
  size_t checkBeyondTail = 0;  // check found damage outside the unsynced tail
  size_t zeroTorn = 0;      // a value cut by zeros inside its record: the line and key are sound
  size_t checkedRecords = 0;    // live records the start took with their checksums
  size_t uncheckedRecords = 0;  // and without (the checksums file cut shorter than the lines)
  size_t noChecksums = 0;       // images with synced lines but no checksums file
  std::vector<std::string> examples;

  void note(const std::string& what) {
    if (examples.size() < 8) examples.push_back(what);
  }
};

// True when `answer` is a stored value of the key cut short where the
// image's record of it turns to zeros.
bool cutByZeros(const std::string& answer, const std::set<std::string>& stored) {
  for (const std::string& value : stored) {
    if (value.size() > answer.size() && value.compare(0, answer.size(), answer) == 0) return true;
  }
  return false;
}

// What the key may answer after the crash: the state after its last change
// before `durable`, or after any change from there to the one in flight.
std::set<std::optional<std::string>> allowedStates(const std::vector<Op>& plan, int key, size_t durable,
                                                    size_t acked) {
  std::optional<std::string> base;
  std::set<std::optional<std::string>> allowed;
  for (size_t i = 0; i < plan.size() && i <= acked; ++i) {
    if (plan[i].key != key || plan[i].kind == Op::Kind::Get) continue;
    std::optional<std::string> state;
    if (plan[i].kind == Op::Kind::Put) state = plan[i].value;
    if (i < durable) {
      base = state;
    } else {
      allowed.insert(state);
    }
  }
  allowed.insert(base);
  return allowed;
}

// check's findings outside what the crash cut: a damaged record that lies
// within its shard's synced part, or a malformed line within the synced
// lines of metadata.txt.
bool checkFindsOnlyTheTail(const CrashImage& image, const storetool::CheckReport& report, std::string& why) {
  if (!report.metadataError.empty()) {
    why = "metadata unreadable: " + report.metadataError;
    return false;
  }
  auto synced = [&](const std::string& name) {
    auto it = image.synced.find(name);
    return it == image.synced.end() ? uint64_t{0} : it->second;
  };
  auto meta = image.files.find(kMetadataPath);
  uint64_t syncedLines = 0;
  if (meta != image.files.end()) {
    for (uint64_t i = 0; i < synced(kMetadataPath); ++i) syncedLines += meta->second[i] == '\n';
  }
  for (const auto& line : report.malformed) {
    if (line.number <= syncedLines) {
      why = "malformed line " + std::to_string(line.number) + " in the synced part: " + line.why;
      return false;
    }
  }
  for (const auto& record : report.damaged) {
    if (record.offset + static_cast<uint64_t>(record.size) <= synced(record.shard)) {
      why = "damaged record of " + record.key + " in the synced part of " + record.shard + ": " + record.why;
      return false;
    }
  }
  // A key served from an earlier line: its latest line (its last one passed
  // over) names a record past the synced part too.
  std::map<std::string, uint64_t> lastUnheld;
  for (const auto& line : report.unsound) lastUnheld[line.key] = line.number;
  std::vector<std::string> lines;
  if (meta != image.files.end()) {
    std::istringstream text(meta->second);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  for (const auto& earlier : report.servedEarlier) {
    const uint64_t number = lastUnheld[earlier.key];
    MetadataLine parsed;
    if (number == 0 || number > lines.size() || parseMetadataLine(lines[number - 1], parsed) != MetadataLineFault::None) {
      why = "no passed-over line for " + earlier.key + ", served from an earlier line";
      return false;
    }
    if (parsed.offset + static_cast<uint64_t>(parsed.val_size) <= synced(earlier.shard)) {
      why = "the latest record of " + earlier.key + " in the synced part of " + earlier.shard + " is not whole";
      return false;
    }
  }
  return true;
}

// Starts the store on the image as the server does, checks it, and asks for
// every key.
void checkImage(const Workload& work, const Moment& moment, Tally& tally) {
  kvtest::ScratchDir scratch;
  kvtest::writeImage(moment.image, scratch.path());
  kvtest::WorkingDir in(scratch.path());
  ++tally.images;
  {
    storetool::StoreIndex index;
    const storetool::CheckReport report = storetool::checkStore(index);
    std::string why;
    if (!checkFindsOnlyTheTail(moment.image, report, why)) {
      ++tally.checkBeyondTail;
      tally.note(std::string(describe(moment.variant)) + ": check: " + why);
    }
  }
  auto storage = std::make_unique<FileService>();
  std::string error;
  if (!storage->getMetaData(&error, /*checkShards=*/true)) {
    ++tally.startFailed;
    tally.note("the loader refused the image: " + error);
    return;
  }
  // The store was made by this run, so its checksums file was made with
  // its first lines and synced with them: cut like the rest, it is there
  // wherever a synced line is.
  const auto synced = moment.image.synced.find(kMetadataPath);
  if (synced != moment.image.synced.end() && synced->second > 0 && moment.image.files.count(kChecksumsFileName) == 0) {
    ++tally.noChecksums;
    tally.note(std::string(describe(moment.variant)) + ": synced lines and no checksums file");
  }
  storage->fileMetaDataMap.forEach([&](std::string_view, const IndexRecord& record) {
    ++(record.checkTag != kNoCheckTag ? tally.checkedRecords : tally.uncheckedRecords);
  });
  LRUCache cache(kCacheEntries, storage->version());
  for (int w = 0; w < kWorkers; ++w) {
    const std::vector<Op>& plan = work.plan(w);
    for (int k = 0; k < kKeysPerWorker; ++k) {
      const std::string key = keyName(w, k);
      const auto allowed = allowedStates(plan, k, moment.durable[w], moment.acked[w]);
      std::set<std::string> stored;
      for (const Op& op : plan) {
        if (op.key == k && op.kind == Op::Kind::Put) stored.insert(op.value);
      }
      const std::string reply = cache.get(key);
      ++tally.keysChecked;
      std::optional<std::string> state;
      if (reply != "key not found") state = reply;
      if (allowed.count(state) != 0) continue;
      const bool isForeign = state && stored.count(*state) == 0;
      const std::string what = std::string(describe(moment.variant)) + ": " + key + " answered \"" + reply +
                               "\" after " + std::to_string(moment.acked[w]) + " operations acknowledged, " +
                               std::to_string(moment.durable[w]) + " durable";
      if (isForeign && cutByZeros(*state, stored)) {
        ++tally.zeroTorn;
        tally.note(what);
      } else if (isForeign) {
        ++tally.foreign;
        tally.note(what);
      } else {
        ++tally.lost;
        tally.note(what);
      }
    }
  }
}

struct ModeCase {
  SyncMode mode;
  const char* name;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << "SYNC " << c.name; }

class CrashImages : public ::testing::TestWithParam<ModeCase> {
 protected:
  void TearDown() override {
    std::string why;
    StoreSync::process().configure(SyncMode::No, false, why);
  }
};

TEST_P(CrashImages, KeepWhatTheModePromises) {
  const ModeCase& c = GetParam();
  Tally tally;
  for (int run = 0; run < scale(); ++run) {
    kvtest::ScratchDir scratch;
    Workload work(c.mode, 20261225u + 7919u * static_cast<unsigned>(run) + static_cast<unsigned>(c.mode),
                  scratch.path(), 250, 360);
    {
      kvtest::WorkingDir in(scratch.path());
      work.run();
    }
    EXPECT_EQ(work.refusedReplies(), 0u) << "a change was refused while nothing failed";
    // The images are started without syncing: a get that misses writes its
    // value again, and nothing here is to reach the disk.
    std::string why;
    ASSERT_TRUE(StoreSync::process().configure(SyncMode::No, false, why)) << why;
    for (const Moment& moment : work.moments()) checkImage(work, moment, tally);
  }

  std::ostringstream summary;
  summary << "SYNC " << c.name << ": " << tally.images << " crash images, " << tally.keysChecked
          << " keys checked, " << tally.lost << " lost, " << tally.foreign << " foreign, "
          << tally.zeroTorn << " values cut by zeros; live records " << tally.checkedRecords << " checked, "
          << tally.uncheckedRecords << " unchecked";
  std::cout << summary.str() << std::endl;
  RecordProperty("summary", summary.str());
  std::string examples;
  for (const std::string& e : tally.examples) examples += "\n  " + e;

  EXPECT_GE(tally.images, 100u * static_cast<size_t>(scale())) << "too few crash points to say much";
  EXPECT_EQ(tally.startFailed, 0u) << examples;
  EXPECT_EQ(tally.checkBeyondTail, 0u) << examples;
  EXPECT_EQ(tally.lost, 0u) << examples;
  EXPECT_EQ(tally.foreign, 0u) << examples;
  // A record whose tail the disk never took is passed over at start, so no
  // get answers a value cut where its record turns to zeros.
  EXPECT_EQ(tally.zeroTorn, 0u) << examples;
  EXPECT_EQ(tally.noChecksums, 0u) << examples;
  EXPECT_GT(tally.checkedRecords, 0u) << "no record was taken with its checksum";
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashImages,
                         ::testing::Values(ModeCase{SyncMode::No, "no"}, ModeCase{SyncMode::EverySecond, "everysec"},
                                           ModeCase{SyncMode::Always, "always"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sync that fails, with SYNC always: the change it was for fails whole
// (its reply, metadata.txt and the index as before it), and the store
// refuses every change after it until it is started again.
struct FailedSyncCase {
  const char* name;
  bool seeded;             // "a" stored first (and "b", evicting it from the one-entry cache)
  enum class Op { Put, Update, Del, Get } op;
  size_t failingSync;      // which sync of the operation fails, from 1
  const char* key;
};

void PrintTo(const FailedSyncCase& c, std::ostream* out) { *out << c.name; }

class FailedSync : public ::testing::TestWithParam<FailedSyncCase> {
 protected:
  void TearDown() override {
    CrashFiles::unwatch();
    std::string why;
    StoreSync::process().configure(SyncMode::No, false, why);
  }
};

TEST_P(FailedSync, FailsTheChangeAndRefusesAllUntilRestarted) {
  const FailedSyncCase& c = GetParam();
  kvtest::ScratchDir scratch;
  kvtest::WorkingDir in(scratch.path());
  std::string why;
  ASSERT_TRUE(StoreSync::process().configure(SyncMode::Always, false, why)) << why;
  CrashFiles::watch(scratch.path());
  const std::string key = c.key;
  std::string before;  // what the key answers before the failing operation
  {
    LRUCache cache(1);
    if (c.seeded) {
      ASSERT_TRUE(putStores(cache, "a", "old"));
      ASSERT_TRUE(putStores(cache, "b", "other"));
    }
    before = cache.get(key);
    if (c.seeded) {
      ASSERT_TRUE(putStores(cache, "b", "other"));  // "a" out of the cache again
    }
    const std::string metadata = kvtest::fileExists(kMetadataPath) ? kvtest::readFile(kMetadataPath) : "";
    CrashFiles::failSync(c.failingSync);
    switch (c.op) {
      case FailedSyncCase::Op::Put:
      case FailedSyncCase::Op::Update:
        EXPECT_EQ(cache.put(key, "new"), "write failed for key:" + key);
        break;
      case FailedSyncCase::Op::Del:
        EXPECT_EQ(cache.del(key), "write failed for key:" + key);
        break;
      case FailedSyncCase::Op::Get:
        // The value was read: it is the answer, though writing it again failed.
        EXPECT_EQ(cache.get(key), before);
        break;
    }
    EXPECT_FALSE(StoreSync::process().mayChange());
    EXPECT_NE(StoreSync::process().latchCause(), "");
    EXPECT_EQ(kvtest::fileExists(kMetadataPath) ? kvtest::readFile(kMetadataPath) : "", metadata)
        << "the failed change left lines";
    EXPECT_EQ(cache.get(key), before) << "the failed change reached memory";
    // Latched: nothing changes, not even what would need no sync of its own.
    EXPECT_EQ(cache.put("z", "x"), "write failed for key:z");
    // (A key with no record has nothing to delete: "key not found" changes nothing.)
    if (before != "key not found") {
      EXPECT_EQ(cache.del(key), "write failed for key:" + key);
    }
    EXPECT_EQ(kvtest::fileExists(kMetadataPath) ? kvtest::readFile(kMetadataPath) : "", metadata);
  }
  {
    // A new start loads what is on disk: the key as before the failure.
    LRUCache cache(1);
    EXPECT_EQ(cache.get(key), before);
  }
  ASSERT_TRUE(StoreSync::process().configure(SyncMode::Always, false, why)) << why;
  LRUCache cache(1);
  EXPECT_TRUE(putStores(cache, key, "again")) << "a restart lifts the latch";
}

// The syncs of an operation: the shards its lines point into and
// metadata.txt side by side (in either order), then the directory when a
// name is new to it. A get's write-back is never synced (GetsWriteBack).
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSync,
    ::testing::Values(FailedSyncCase{"FirstPutOneFile", false, FailedSyncCase::Op::Put, 1, "k"},
                      FailedSyncCase{"FirstPutTheOtherFile", false, FailedSyncCase::Op::Put, 2, "k"},
                      FailedSyncCase{"FirstPutDirectory", false, FailedSyncCase::Op::Put, 3, "k"},
                      FailedSyncCase{"UpdateOneFile", true, FailedSyncCase::Op::Update, 1, "a"},
                      FailedSyncCase{"UpdateTheOtherFile", true, FailedSyncCase::Op::Update, 2, "a"},
                      FailedSyncCase{"DeleteMetadata", true, FailedSyncCase::Op::Del, 1, "a"}),
    [](const auto& info) { return std::string(info.param.name); });

// A get that misses writes its value again (a record and a line), and that
// write-back is never synced, in any mode, nor does it latch the store: the
// line before it still stands, so a crash loses nothing with it.
TEST(GetsWriteBack, IsNeverSyncedAndNeverLatches) {
  for (const SyncMode mode : {SyncMode::No, SyncMode::EverySecond, SyncMode::Always}) {
    SCOPED_TRACE(std::string("SYNC ") + syncModeName(mode));
    kvtest::ScratchDir scratch;
    kvtest::WorkingDir in(scratch.path());
    std::string why;
    ASSERT_TRUE(StoreSync::process().configure(mode, false, why)) << why;
    CrashFiles::watch(scratch.path());
    {
      LRUCache cache(1);
      ASSERT_TRUE(putStores(cache, "a", "old"));
      ASSERT_TRUE(putStores(cache, "b", "other"));  // "a" out of the cache
      const std::string metadata = kvtest::readFile(kMetadataPath);
      const size_t syncs = CrashFiles::syncCount();
      CrashFiles::failSync(1);  // a sync now would fail, and latch
      EXPECT_EQ(cache.get("a"), "old");
      EXPECT_EQ(CrashFiles::syncCount(), syncs) << "the write-back was synced";
      EXPECT_TRUE(StoreSync::process().mayChange()) << StoreSync::process().latchCause();
      const std::string after = kvtest::readFile(kMetadataPath);
      EXPECT_GT(after.size(), metadata.size()) << "the write-back wrote no line";
      EXPECT_EQ(after.compare(metadata.size(), 2, "a:"), 0) << after;
      EXPECT_EQ(cache.get("a"), "old");
      EXPECT_TRUE(Cache::lastOutcome().hit) << "the write-back was not cached";
      CrashFiles::failSync(0);
    }
    CrashFiles::unwatch();
    ASSERT_TRUE(StoreSync::process().configure(SyncMode::No, false, why)) << why;
  }
}

// The server's compaction, in every mode: the store it swaps in must
// outlast a crash at the swap, every file synced whole and its directory
// synced with every name in it, or a crash right after the swap could
// leave the data directory's name on a store with files missing or cut.
TEST(CompactionSync, TheNewStoreIsSyncedBeforeItIsSwappedIn) {
  for (const SyncMode mode : {SyncMode::No, SyncMode::EverySecond, SyncMode::Always}) {
    SCOPED_TRACE(std::string("SYNC ") + syncModeName(mode));
    kvtest::ScratchDir scratch;
    const std::string data = scratch.make("store/data");
    std::filesystem::create_directories(data);
    const std::string dataPath = std::filesystem::canonical(data).string();
    kvtest::WorkingDir in(data);
    kvtest::CaptureStdout quiet;
    std::string why;
    ASSERT_TRUE(StoreSync::process().configure(mode, false, why)) << why;
    LRUCache cache(2);
    for (int i = 0; i < 40; ++i) cache.put("key" + std::to_string(i % 25), "value " + std::to_string(i));
    for (int i = 0; i < 5; ++i) cache.del("key" + std::to_string(i));

    CrashFiles::watch(data);
    std::vector<std::string> unsynced;
    int exchanges = 0;
    CrashFiles::onExchange([&](const std::string& from, const std::string& to) {
      ++exchanges;
      const std::string staged = from == dataPath ? to : from;
      for (const std::string& what : CrashFiles::unsyncedIn(staged)) unsynced.push_back(staged + ": " + what);
    });
    const CompactionOutcome outcome = compactOnline(ServingStore{cache.store});
    CrashFiles::unwatch();
    ASSERT_TRUE(outcome.done) << outcome.error;
    EXPECT_EQ(exchanges, 1);
    std::string list;
    for (const std::string& what : unsynced) list += "\n  " + what;
    EXPECT_TRUE(unsynced.empty()) << "not synced at the swap:" << list;
    EXPECT_EQ(cache.get("key20"), "value 20");
    ASSERT_TRUE(StoreSync::process().configure(SyncMode::No, false, why)) << why;
  }
}

}  // namespace
