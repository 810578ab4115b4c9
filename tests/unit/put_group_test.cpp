// Group commit of puts: who leads, which puts a group holds and in what
// order, that every put gets its own reply only once committed, and that
// under many threads the store, the index, the cache and the log agree with
// the order in which the lines were written.
#include "store/PutGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "TestSupport.h"
#include "kvcache/LRUCache.h"
#include "logs/colorlog.h"

namespace {

using namespace std::chrono_literals;

// A commit that records each group's keys, replies with "r:" + key, and
// holds its first group until let go, so that others pile up behind it.
class RecordingCommit {
 public:
  void operator()(const std::vector<PutGroup::Put*>& group) {
    std::string keys;
    for (PutGroup::Put* p : group) keys += p->key;
    std::unique_lock<std::mutex> lock(mutex_);
    groups_.push_back(keys);
    if (groups_.size() == 1) {
      firstEntered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return letGo_; });
      if (throwFirst_) throw std::runtime_error("commit failed");
    }
    for (PutGroup::Put* p : group) p->reply = "r:" + p->key;
  }
  void throwInFirst() { throwFirst_ = true; }
  void awaitFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return firstEntered_; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    letGo_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> groups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> groups_;
  bool firstEntered_ = false;
  bool letGo_ = false;
  bool throwFirst_ = false;
};

// Waits (bounded) until `count` puts wait in `group`.
bool awaitWaiting(PutGroup& group, size_t count) {
  for (int i = 0; i < 20000; ++i) {
    if (group.waitingCount() == count) return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

const std::string kNoPrefix;

// Puts `key` through `group` on a thread of its own; the reply lands in `reply`.
std::thread putOnThread(PutGroup& group, RecordingCommit& commit, const std::string& key, std::string& reply,
                        bool* threw = nullptr) {
  return std::thread([&group, &commit, key, &reply, threw] {
    const std::string value = "v";
    PutGroup::Put put(key, value, 0, kNoPrefix);
    try {
      group.commit(put, [&commit](const std::vector<PutGroup::Put*>& g) { commit(g); });
    } catch (const std::runtime_error&) {
      if (threw) *threw = true;
    }
    reply = put.reply;
  });
}

// A's group held in its commit, then B, C and D arriving one after the
// other to wait behind it; their threads in `threads`, replies in `replies`.
void holdAThenQueueBCD(PutGroup& group, RecordingCommit& commit, std::string (&replies)[4],
                       std::vector<std::thread>& threads) {
  threads.push_back(putOnThread(group, commit, "A", replies[0]));
  commit.awaitFirst();
  const char* later[] = {"B", "C", "D"};
  for (size_t i = 0; i < 3; ++i) {
    threads.push_back(putOnThread(group, commit, later[i], replies[i + 1]));
    ASSERT_TRUE(awaitWaiting(group, i + 1)) << later[i] << " never came to wait";
  }
}

TEST(PutGroup, PutsThatArriveWhileAGroupCommitsFormTheNextInOrderOfArrival) {
  PutGroup group;
  RecordingCommit commit;
  std::string replies[4];
  std::vector<std::thread> threads;
  holdAThenQueueBCD(group, commit, replies, threads);
  EXPECT_EQ(replies[1], "") << "a put replied before its group was committed";
  commit.letGo();
  for (auto& t : threads) t.join();
  EXPECT_EQ(commit.groups(), (std::vector<std::string>{"A", "BCD"}));
  EXPECT_EQ(replies[0], "r:A");
  EXPECT_EQ(replies[1], "r:B");
  EXPECT_EQ(replies[2], "r:C");
  EXPECT_EQ(replies[3], "r:D");
  EXPECT_EQ(group.waitingCount(), 0u);

  // The next put, alone, leads a group of one.
  std::string alone;
  putOnThread(group, commit, "E", alone).join();
  EXPECT_EQ(commit.groups().back(), "E");
  EXPECT_EQ(alone, "r:E");
}

// With a spin budget far longer than the test, the waiters of a held group
// show who spins: one at most, the rest asleep, so that more workers than
// cores leave the cores to the threads that end the wait.
TEST(PutGroup, OneWaiterSpinsAndTheOthersSleep) {
  PutGroup group(int64_t{30} * 1000 * 1000 * 1000);  // 30 s
  RecordingCommit commit;
  std::string replies[4];
  std::vector<std::thread> threads;
  holdAThenQueueBCD(group, commit, replies, threads);
  // Bounded: should they all spin, none sleeps until the budget is spent.
  bool twoAsleep = false;
  for (int i = 0; i < 20000 && !twoAsleep; ++i) {
    twoAsleep = group.sleepingCount() == 2;
    if (!twoAsleep) std::this_thread::sleep_for(100us);
  }
  EXPECT_TRUE(twoAsleep) << group.sleepingCount() << " of 3 waiters asleep";
  commit.letGo();
  for (auto& t : threads) t.join();
  EXPECT_EQ(commit.groups(), (std::vector<std::string>{"A", "BCD"}));
  EXPECT_EQ(replies[3], "r:D");
}

// Detached puts, made on one thread and told their replies by whoever
// commits them.
class DetachedPuts : private PutGroup::Detached {
 public:
  // Queues a detached put of `key`; its reply is kept once told.
  void submit(PutGroup& group, RecordingCommit& commit, const std::string& key) {
    PutGroup::Put* queued = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keys_.push_back(std::make_unique<std::string>(key));
      puts_.push_back(std::make_unique<PutGroup::Put>(*keys_.back(), kValue, 0, kNoPrefix));
      queued = puts_.back().get();
      queued->detached = this;
    }
    group.submit(*queued, [&commit](const std::vector<PutGroup::Put*>& g) { commit(g); });
  }
  // The replies told so far, in the order told.
  std::vector<std::string> told() {
    std::lock_guard<std::mutex> lock(mutex_);
    return told_;
  }
  // Waits (bounded) until `count` replies were told.
  bool awaitTold(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return told_.size() >= count; });
  }

 private:
  void done(PutGroup::Put& put) override {
    std::lock_guard<std::mutex> lock(mutex_);
    told_.push_back(put.reply);
    changed_.notify_all();
  }
  std::condition_variable changed_;

  const std::string kValue = "v";
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::string>> keys_;
  std::vector<std::unique_ptr<PutGroup::Put>> puts_;
  std::vector<std::string> told_;
};

// One thread makes puts faster than a held commit ends: none waits, and the
// next group takes all of them, however few the threads.
TEST(PutGroup, DetachedPutsDoNotWaitAndTheNextGroupTakesEveryOneQueued) {
  PutGroup group;
  RecordingCommit commit;
  DetachedPuts puts;
  std::thread leader([&] { puts.submit(group, commit, "A"); });  // leads, held in its commit
  commit.awaitFirst();
  for (const char* key : {"B", "C", "D", "E"}) puts.submit(group, commit, key);  // each returns at once
  EXPECT_EQ(group.waitingCount(), 4u);
  EXPECT_TRUE(puts.told().empty()) << "a put was told its reply before its group was committed";
  commit.letGo();
  leader.join();  // returned at once: a writer thread of the group leads
  ASSERT_TRUE(puts.awaitTold(5)) << "told only " << puts.told().size() << " of 5 puts";
  EXPECT_EQ(commit.groups(), (std::vector<std::string>{"A", "BCDE"}));
  // A's writer answers A while the other writer leads the next group.
  std::vector<std::string> told = puts.told();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"r:A", "r:B", "r:C", "r:D", "r:E"}));
  EXPECT_EQ(group.waitingCount(), 0u);
}

// A put that waits, queued behind a detached one's group, takes the lead
// once that group is done, and is told its reply like any other.
TEST(PutGroup, AWaitingPutBehindDetachedOnesLeadsTheNextGroup) {
  PutGroup group;
  RecordingCommit commit;
  DetachedPuts puts;
  std::thread leader([&] { puts.submit(group, commit, "A"); });
  commit.awaitFirst();
  std::string replyB;
  std::thread b = putOnThread(group, commit, "B", replyB);
  ASSERT_TRUE(awaitWaiting(group, 1));
  puts.submit(group, commit, "C");
  commit.letGo();
  leader.join();
  b.join();
  ASSERT_TRUE(puts.awaitTold(2)) << "told only " << puts.told().size() << " of 2 puts";
  EXPECT_EQ(commit.groups(), (std::vector<std::string>{"A", "BC"}));
  EXPECT_EQ(replyB, "r:B");
  // A's thread answers A after handing the lead to B, which may answer C first.
  std::vector<std::string> told = puts.told();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"r:A", "r:C"}));
}

TEST(PutGroup, ALeaderWhoseCommitThrowsStillPassesTheLeadOn) {
  PutGroup group;
  RecordingCommit commit;
  commit.throwInFirst();
  std::string replyA, replyB;
  bool threwA = false, threwB = false;
  std::thread a = putOnThread(group, commit, "A", replyA, &threwA);
  commit.awaitFirst();
  std::thread b = putOnThread(group, commit, "B", replyB, &threwB);
  ASSERT_TRUE(awaitWaiting(group, 1));
  commit.letGo();
  a.join();
  b.join();  // would hang if B waited for a leader that had left
  EXPECT_TRUE(threwA);
  EXPECT_FALSE(threwB);
  EXPECT_EQ(replyB, "r:B");
  EXPECT_EQ(commit.groups(), (std::vector<std::string>{"A", "B"}));
}

// A group's records: all lines in one write, in order, a later record of a
// key standing over an earlier; a write that fails changes nothing.
TEST(PutGroup, CommitRecordsWritesTheGroupsLinesInOrderOrNothing) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  FileService store;
  ASSERT_EQ(store.pushKeyFile("a", "hello"), 1);
  const std::string a = "a", b = "b";
  // Offsets as appendRecord gives them: behind "ahello" in 7.txt, first in 8.txt.
  const std::vector<FileService::RecordToCommit> records = {{&a, 7, 2}, {&b, 1, 3}, {&a, 10, 1}};
  for (const auto& r : records) {
    const auto offset = FileService::appendRecord(*r.key, std::string(r.valueSize, 'x'));
    ASSERT_EQ(offset, std::optional<uint64_t>(r.valueOffset)) << *r.key;
  }
  ASSERT_EQ(store.commitRecords(records), 1);
  EXPECT_EQ(kvtest::readFile(kMetadataPath), "a:5:1:0\na:2:7:0\nb:3:1:0\na:1:10:0\n");
  EXPECT_EQ(store.fileMetaDataMap.find("a")->offset, 10u);
  EXPECT_EQ(store.getValue("b"), "xxx");

  // metadata.txt made unwritable: the group fails whole.
  const std::string before = kvtest::readFile(kMetadataPath);
  std::filesystem::rename(kMetadataPath, "kept");
  std::filesystem::create_directory(kMetadataPath);
  const std::string c = "c";
  EXPECT_EQ(store.commitRecords({{&a, 1, 5}, {&c, 1, 5}}), 0);
  EXPECT_EQ(store.fileMetaDataMap.find("a")->offset, 10u);
  EXPECT_EQ(store.fileMetaDataMap.find("c"), std::nullopt);
  std::filesystem::remove(kMetadataPath);
  std::filesystem::rename("kept", kMetadataPath);
  EXPECT_EQ(kvtest::readFile(kMetadataPath), before);
}

// Many threads putting into one cache at once: every put replies with its
// own value; metadata.txt holds one line per put; a restart's index, the
// cache and the last line of each key agree; each put's log lines stand
// together, in order, under its own thread's name.
TEST(PutGroup, ConcurrentPutsThroughACacheAgreeWithTheLinesWritten) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir cwd(dir.path());
  constexpr int kThreads = 8;
  constexpr int kPuts = 300;
  constexpr int kKeys = 24;  // more than the cache holds: puts evict as well as update
  std::string log, metadata;
  std::vector<std::string> failures(kThreads);
  std::vector<std::string> threadIds(kThreads);
  {
    kvtest::CaptureStdout captured;
    LRUCache cache(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        threadIds[t] = getThreadId();
        for (int i = 0; i < kPuts; ++i) {
          const std::string key = "k" + std::to_string((t * 7 + i) % kKeys);
          const std::string value = "t" + std::to_string(t) + "-" + std::to_string(i);
          const std::string reply = cache.put(key, value);
          if (!kvtest::isStoredReply(reply, value)) failures[t] += key + "=" + value + " replied " + reply + "\n";
        }
      });
    }
    for (auto& th : threads) th.join();
    // Read before the gets below, which write again what they read from disk.
    metadata = kvtest::readFile(kMetadataPath);
    FileService restarted;
    ASSERT_TRUE(restarted.getMetaData());
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(k);
      EXPECT_EQ(cache.get(key), restarted.getValue(key)) << key;
    }
    log = captured.text();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(static_cast<int>(std::count(metadata.begin(), metadata.end(), '\n')), kThreads * kPuts);

  // The put lines, before the gets at the end: an update's two lines stand
  // together, both of the same thread; every put has its lines.
  std::istringstream lines(log);
  std::string line, previous;
  std::map<std::string, int> putsOfThread;
  while (std::getline(lines, line)) {
    const size_t from = line.find("thread:") + 7;
    const std::string id = line.substr(from, line.find(" | ") - from);
    if (line.find("added successfully!!:value") != std::string::npos) {
      ++putsOfThread[id];
    } else if (line.find("update successfully!!:") != std::string::npos) {
      ++putsOfThread[id];
      EXPECT_NE(previous.find("thread:" + id + " | LRUCache | Shifting node to front for key:"), std::string::npos)
          << "an update's lines apart:\n" << previous << "\n" << line;
    }
    previous = line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(putsOfThread[threadIds[t]], kPuts) << "thread " << t;
}

}  // namespace
