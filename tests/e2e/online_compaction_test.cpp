// The real Tavrin compacting its own store while it serves: on SIGUSR1 and
// by itself, the store afterwards one record and one line per live key with
// the same answers; concurrent callers across many compactions never see a
// value older than their last acknowledged change; a failure or a kill at
// every step, and kills at random moments under load, leave a whole store
// that a restart serves with every acknowledged change; a full disk leaves
// the old store serving.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "StoreFixtures.h"
#include "StoreTool.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"
#include "store/directory/StagingMark.h"
#include "store/format/RecordChecksums.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::Method;

constexpr auto kStartLimit = 20s;
constexpr auto kCompactLimit = 30s;
constexpr const char* kNotFound = "key not found";
constexpr const char* kStarted = "| Compaction | compaction started ";
constexpr const char* kDone = "| Compaction | compaction done: ";
constexpr const char* kFailed = "| Compaction | compaction failed, the old store serves on: ";

// The reply, or "<status ...>" when the call did not end with OK.
std::string call(zelvor::Zelvor::Stub& stub, Method method, const std::string& key, const std::string& value = "",
                 std::chrono::milliseconds limit = 30s) {
  zelvor::Response response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + limit);
  grpc::Status status =
      kvtest::invoke(stub, method, &context, kvtest::makeRequest(key, value, kvtest::typeOf(method)), &response);
  return kvtest::replyOrStatus(status, response);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A Tavrin tree whose server compacts: its output kept out of the data
// directory, the cache small so that most gets are answered from disk.
class CompactingTree {
 public:
  explicit CompactingTree(const std::string& extraConfig = "") : port_(kvtest::freePort()) { configure(extraConfig); }
  // Rewrites the configuration, `extraConfig` behind the usual keys.
  void configure(const std::string& extraConfig) const {
    tree_.writeConfig(kvtest::tavrinConfig(port_, 2, 2, 4, "LRU") + extraConfig);
  }
  const kvtest::TavrinTree& tree() const { return tree_; }
  std::string workdir() const { return tree_.workdir(); }
  std::string staging() const { return tree_.root() + "/a/.b.compacting"; }
  int port() const { return port_; }

  std::unique_ptr<kvtest::Process> start() {
    auto server = kvtest::startCompactingTavrin(tree_);
    EXPECT_TRUE(kvtest::waitUntilListening(*server, port_, kStartLimit)) << server->out() << server->err();
    return server;
  }

 private:
  kvtest::TavrinTree tree_;
  int port_;
};

// Sends SIGUSR1 and waits for the run's end line (done or failed) beyond
// the `ended` seen before; true when it is a done line.
bool compactOnSignal(kvtest::Process& server) {
  const std::string before = server.out();
  const size_t ended = count(before, kDone) + count(before, kFailed);
  server.kill(SIGUSR1);
  const auto deadline = std::chrono::steady_clock::now() + kCompactLimit;
  while (std::chrono::steady_clock::now() < deadline && server.running()) {
    const std::string out = server.out();
    if (count(out, kDone) + count(out, kFailed) > ended) return count(out, kDone) > count(before, kDone);
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no end of the compaction in " << server.out();
  return false;
}

void stop(std::unique_ptr<kvtest::Process>& server) {
  server->kill(SIGTERM);
  EXPECT_NE(server->wait(10s), -1);
  server.reset();
}

// Each key's last state as the callers saw it acknowledged: a value, or
// nullopt once deleted (or never stored).
using States = std::map<std::string, std::optional<std::string>>;

std::string answerOf(const std::optional<std::string>& state) { return state ? *state : kNotFound; }

// Puts and deletes on `keys` keys through the server, a few versions each,
// every third key deleted at the end.
States writeHistory(zelvor::Zelvor::Stub& stub, int keys, int versions) {
  States states;
  for (int v = 0; v < versions; ++v) {
    for (int k = 0; k < keys; ++k) {
      const std::string key = "key" + std::to_string(k);
      const std::string value = "value " + std::to_string(k) + " version " + std::to_string(v) + " :\n";
      EXPECT_EQ(call(stub, Method::Put, key, value), value);
      states[key] = value;
    }
  }
  for (int k = 0; k < keys; k += 3) {
    const std::string key = "key" + std::to_string(k);
    call(stub, Method::Del, key);
    states[key] = std::nullopt;
  }
  return states;
}

// The history of 20 keys, 3 versions each, written through a server of the
// tree that is stopped again: a store for a run to start on.
States writeStoredHistory(CompactingTree& tree) {
  auto server = tree.start();
  auto stub = kvtest::makeStub(tree.port());
  const States states = writeHistory(*stub, 20, 3);
  stop(server);
  return states;
}

// The store's files of `dir`, without the staging mark a killed run leaves
// in it for a moment.
std::map<std::string, std::string> storeFilesOf(const std::string& dir) {
  auto files = kvtest::filesOf(dir);
  files.erase(kStagingMarkName);
  return files;
}

void expectAnswers(zelvor::Zelvor::Stub& stub, const States& states) {
  for (const auto& [key, state] : states) EXPECT_EQ(call(stub, Method::Get, key), answerOf(state)) << "key " << key;
}

// One record and one metadata line per live key, and nothing else.
void expectCompacted(const std::string& dir, const States& states) {
  uint64_t liveBytes = 0;
  size_t live = 0;
  for (const auto& [key, state] : states) {
    if (!state) continue;
    ++live;
    liveBytes += key.size() + state->size();
  }
  uint64_t shardBytes = 0;
  for (const auto& [name, bytes] : storeFilesOf(dir)) {
    if (name != kMetadataPath && name != kChecksumsFileName) shardBytes += bytes.size();
  }
  EXPECT_EQ(count(kvtest::readFile(dir + "/" + kMetadataPath), "\n"), live);
  // The records' checksums: its format line and an entry for every line.
  EXPECT_EQ(count(kvtest::readFile(dir + "/" + kChecksumsFileName), "\n"), live + 1);
  EXPECT_EQ(shardBytes, liveBytes);
}

void expectCheckPasses(const std::string& dir, const std::string& scratch) {
  const auto check = kvtest::runStoreTool({"check", dir}, scratch);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(OnlineCompaction, OnSignalTheStoreKeepsOneRecordPerLiveKeyAndAnswersAsBefore) {
  CompactingTree tree;
  auto server = tree.start();
  auto stub = kvtest::makeStub(tree.port());
  const States states = writeHistory(*stub, 60, 4);
  ASSERT_TRUE(compactOnSignal(*server)) << server->out();

  const std::string out = server->out();
  EXPECT_NE(out.find(std::string(kStarted) + "on SIGUSR1; store of "), std::string::npos) << out;
  EXPECT_NE(out.find(" ms; longest hold of the cache mutex "), std::string::npos) << out;
  expectCompacted(tree.workdir(), states);
  expectAnswers(*stub, states);
  EXPECT_FALSE(fs::exists(tree.staging()));
  expectCheckPasses(tree.workdir(), tree.tree().root());

  // The swapped-in directory is held as the old one was.
  const auto tool = kvtest::runStoreTool({"compact", tree.workdir()}, tree.tree().root());
  EXPECT_EQ(tool.status, 1);
  EXPECT_NE(tool.err.find("another process holds the data directory"), std::string::npos) << tool.err;
  const std::string pairs = tree.tree().root() + "/pairs.jsonl";
  kvtest::writeFile(pairs, "{\"key\":\"k\",\"value\":\"v\"}\n");
  const auto load = kvtest::runStoreTool({"load", tree.workdir()}, tree.tree().root(), pairs);
  EXPECT_EQ(load.status, 1);
  EXPECT_NE(load.err.find("another process holds the data directory"), std::string::npos) << load.err;
  auto second = kvtest::startCompactingTavrin(tree.tree());
  EXPECT_EQ(second->wait(kStartLimit), 1) << second->out();
  EXPECT_NE(second->out().find("another process holds the data directory"), std::string::npos) << second->out();

  // Changes after the swap go to the new files, and a second run keeps them.
  EXPECT_EQ(call(*stub, Method::Put, "key1", "after"), "after");
  States later = states;
  later["key1"] = "after";
  ASSERT_TRUE(compactOnSignal(*server)) << server->out();
  expectCompacted(tree.workdir(), later);
  stop(server);
  server = tree.start();
  stub = kvtest::makeStub(tree.port());
  expectAnswers(*stub, later);
  stop(server);
}

TEST(OnlineCompaction, AnEmptyStoreCompactsToAnEmptyStore) {
  CompactingTree tree;
  auto server = tree.start();
  ASSERT_TRUE(compactOnSignal(*server)) << server->out();
  EXPECT_TRUE(kvtest::filesOf(tree.workdir()).empty());
  stop(server);
}

// A failure injected at a step: the run stops with an ERROR line, the old
// store's files are as they were, the server serves on.
TEST(OnlineCompaction, AFailureAtAnyStepLeavesTheOldStoreServing) {
  for (const char* failure : {"write:1", "write:7", "flush", "swap"}) {
    SCOPED_TRACE(failure);
    CompactingTree tree;
    const States states = writeStoredHistory(tree);
    const auto before = kvtest::filesOf(tree.workdir());
    kvtest::EnvironmentFor fail("TAVRIN_STORE_TEST_FAIL", failure);
    auto server = tree.start();
    auto stub = kvtest::makeStub(tree.port());
    EXPECT_FALSE(compactOnSignal(*server));
    EXPECT_NE(server->out().find(kFailed), std::string::npos) << server->out();
    EXPECT_EQ(kvtest::filesOf(tree.workdir()), before);
    EXPECT_FALSE(fs::exists(tree.staging()));
    expectAnswers(*stub, states);
    stop(server);
  }
}

// SIGKILL right after each step: the restart finds the old store or the new
// one whole, clears what the run left, and serves every change.
TEST(OnlineCompaction, AKillAfterAnyStepLeavesAWholeStore) {
  struct Case {
    const char* step;
    bool newStore;  // the kill comes after the swap
  };
  for (const Case& c : {Case{"written", false}, Case{"flushed", false}, Case{"marked", false},
                        Case{"caught-up", false}, Case{"exchanged", true}, Case{"swapped", true}}) {
    SCOPED_TRACE(c.step);
    CompactingTree tree;
    const States states = writeStoredHistory(tree);
    const auto before = kvtest::filesOf(tree.workdir());
    {
      kvtest::EnvironmentFor kill("TAVRIN_STORE_TEST_KILL", c.step);
      auto server = tree.start();
      server->kill(SIGUSR1);
      EXPECT_EQ(server->wait(kCompactLimit), 128 + SIGKILL) << server->out();
    }
    EXPECT_TRUE(fs::exists(tree.staging()));
    if (c.newStore) {
      expectCompacted(tree.workdir(), states);
    } else {
      EXPECT_EQ(storeFilesOf(tree.workdir()), before);
    }
    expectCheckPasses(tree.workdir(), tree.tree().root());
    if (std::string(c.step) == "exchanged") {
      // The tool clears what the server's run left as it clears its own.
      const auto tool = kvtest::runStoreTool({"compact", tree.workdir()}, tree.tree().root());
      EXPECT_EQ(tool.status, 0) << tool.err;
      EXPECT_NE(tool.err.find("left by an interrupted run"), std::string::npos) << tool.err;
    }
    auto server = tree.start();
    if (std::string(c.step) != "exchanged") {
      ASSERT_TRUE(server->waitForOutput("cleared the staging directory an interrupted compaction left", 10s))
          << server->out();
    }
    EXPECT_FALSE(fs::exists(tree.staging()));
    auto stub = kvtest::makeStub(tree.port());
    expectAnswers(*stub, states);
    ASSERT_TRUE(compactOnSignal(*server)) << server->out();
    expectCompacted(tree.workdir(), states);
    stop(server);
  }
}

// Callers that each own some keys and change them one call at a time: each
// knows its keys' last acknowledged state and the change in flight, if any.
// A get of an own key must answer the last acknowledged state exactly.
// Readers get any key: the answer must be the state of the change last
// acknowledged when the get was sent, or of a change sent after it.
class OwnedKeysLoad {
 public:
  static constexpr int kCallers = 6;
  static constexpr int kKeysEach = 5;
  static constexpr int kReaders = 2;

  // `known`: the keys' states before the load (a key not named: none).
  explicit OwnedKeysLoad(int port, const States& known = {}) : port_(port) {
    for (int c = 0; c < kCallers; ++c) {
      for (int k = 0; k < kKeysEach; ++k) {
        auto it = known.find(keyOf(c, k));
        logs_[keyOf(c, k)].initial = it == known.end() ? std::nullopt : it->second;
      }
    }
  }
  ~OwnedKeysLoad() { stop(); }

  void start(unsigned seed) {
    for (int c = 0; c < kCallers; ++c) callers_.emplace_back([this, c, seed] { run(c, seed); });
    for (int r = 0; r < kReaders; ++r) callers_.emplace_back([this, r, seed] { read(r, seed); });
  }
  void stop() {
    stop_ = true;
    for (auto& caller : callers_) caller.join();
    callers_.clear();
  }
  size_t acknowledged() const { return acknowledged_; }
  const std::vector<std::string>& faults() const { return faults_; }

  // Why the restarted store's answers are not allowed, empty when they all
  // are: each key must hold its last acknowledged state, or the state of the
  // change in flight. `now` receives what the keys hold.
  std::string judge(zelvor::Zelvor::Stub& stub, States& now) const {
    std::string why;
    for (const auto& [key, owned] : keys_) {
      const std::string read = call(stub, Method::Get, key);
      now[key] = read == kNotFound ? std::nullopt : std::optional<std::string>(read);
      if (read == answerOf(owned.acknowledged)) continue;
      if (owned.inFlight && read == answerOf(*owned.inFlight)) continue;
      why += "key " + key + " reads " + read + ", acknowledged " + answerOf(owned.acknowledged) + "; ";
    }
    return why;
  }

 private:
  struct Owned {
    std::optional<std::string> acknowledged;
    std::optional<std::optional<std::string>> inFlight;
  };

  // Every change of one key in the order sent, for the readers.
  struct KeyLog {
    std::mutex mutex;
    std::optional<std::string> initial;
    std::vector<std::optional<std::string>> sent;  // each change's state
    long acknowledged = -1;                        // index in `sent`; -1: none yet
  };

  static std::string keyOf(int caller, int k) { return "c" + std::to_string(caller) + "k" + std::to_string(k); }

  void read(int reader, unsigned seed) {
    auto stub = kvtest::makeStub(port_);
    std::mt19937 pick(seed * 77 + static_cast<unsigned>(reader));
    while (!stop_) {
      const std::string key = keyOf(static_cast<int>(pick() % kCallers), static_cast<int>(pick() % kKeysEach));
      KeyLog& log = logs_.at(key);
      long floor = 0;
      {
        std::lock_guard<std::mutex> lock(log.mutex);
        floor = log.acknowledged;
      }
      const std::string reply = call(*stub, Method::Get, key, "", 5s);
      if (reply.rfind("<status", 0) == 0) break;
      std::lock_guard<std::mutex> lock(log.mutex);
      bool allowed = floor < 0 && reply == answerOf(log.initial);
      for (size_t i = static_cast<size_t>(std::max(floor, 0L)); !allowed && i < log.sent.size(); ++i) {
        allowed = reply == answerOf(log.sent[i]);
      }
      if (!allowed) {
        fault("a reader's get " + key + " answered " + reply + ", older than the change acknowledged before it: " +
              (floor < 0 ? answerOf(log.initial) : answerOf(log.sent[static_cast<size_t>(floor)])));
      }
    }
  }

  void run(int caller, unsigned seed) {
    auto stub = kvtest::makeStub(port_);
    std::mt19937 pick(seed * 31 + static_cast<unsigned>(caller));
    std::map<std::string, Owned> mine;
    for (int k = 0; k < kKeysEach; ++k) mine[keyOf(caller, k)].acknowledged = logs_.at(keyOf(caller, k)).initial;
    for (int seq = 0; !stop_ && seq < 200000; ++seq) {
      auto it = std::next(mine.begin(), static_cast<long>(pick() % mine.size()));
      Owned& owned = it->second;
      const unsigned what = pick() % 10;
      std::string reply;
      if (what < 4) {  // a get must answer the last acknowledged state
        reply = call(*stub, Method::Get, it->first, "", 5s);
        if (reply.rfind("<status", 0) == 0) break;  // the server is gone
        if (reply != answerOf(owned.acknowledged)) {
          fault("get " + it->first + " answered " + reply + ", acknowledged " + answerOf(owned.acknowledged));
        }
        continue;
      }
      const bool put = what < 9;
      const std::string value = "caller " + std::to_string(caller) + " seq " + std::to_string(seq);
      owned.inFlight = put ? std::optional<std::string>(value) : std::nullopt;
      KeyLog& log = logs_.at(it->first);
      {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.sent.push_back(*owned.inFlight);
      }
      reply = call(*stub, put ? Method::Put : Method::Del, it->first, value, 5s);
      if (reply.rfind("<status", 0) == 0) break;  // in flight when the server went
      if (put && reply != value) fault("put " + it->first + " answered " + reply);
      owned.acknowledged = *owned.inFlight;
      owned.inFlight.reset();
      {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.acknowledged = static_cast<long>(log.sent.size()) - 1;
      }
      ++acknowledged_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, owned] : mine) keys_[key] = owned;
  }

  void fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(what);
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> acknowledged_{0};
  std::vector<std::thread> callers_;
  std::mutex mutex_;  // guards faults_ and keys_
  std::vector<std::string> faults_;
  std::map<std::string, Owned> keys_;  // filled as each caller ends
  std::map<std::string, KeyLog> logs_;  // its keys made at construction
};

TEST(OnlineCompaction, ConcurrentCallersAcrossManyCompactionsSeeEveryAcknowledgedChange) {
  CompactingTree tree;
  auto server = tree.start();
  {
    auto stub = kvtest::makeStub(tree.port());
    writeHistory(*stub, 500, 2);  // something for each run to copy
  }
  OwnedKeysLoad load(tree.port());
  load.start(1);
  int done = 0;
  for (int run = 0; run < 20; ++run) done += compactOnSignal(*server) ? 1 : 0;
  load.stop();
  EXPECT_EQ(done, 20) << server->out();
  EXPECT_TRUE(load.faults().empty()) << load.faults().size() << " faults, the first: " << load.faults().front();
  EXPECT_GT(load.acknowledged(), 100u);
  std::printf("%zu changes acknowledged across %d compactions\n", load.acknowledged(), done);
  stop(server);
  expectCheckPasses(tree.workdir(), tree.tree().root());
  server = tree.start();
  auto stub = kvtest::makeStub(tree.port());
  States now;
  EXPECT_EQ(load.judge(*stub, now), "");
  stop(server);
}

TEST(OnlineCompaction, RandomKillsDuringCompactionsUnderLoadLoseNoAcknowledgedChange) {
  CompactingTree tree;
  {
    auto server = tree.start();
    auto stub = kvtest::makeStub(tree.port());
    writeHistory(*stub, 200, 3);
    stop(server);
  }
  std::mt19937 random(std::random_device{}());
  constexpr int kKills = 20;
  States known;  // what the keys held after the last restart
  int killedDuringARun = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto server = tree.start();
    OwnedKeysLoad load(tree.port(), known);
    load.start(static_cast<unsigned>(round));
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 300)(random));
    const auto end = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < end) {
      server->kill(SIGUSR1);  // one runs, one more is remembered
      std::this_thread::sleep_for(5ms);
    }
    server->kill(SIGKILL);
    server->wait(10s);
    const std::string out = server->out();
    if (count(out, kStarted) > count(out, kDone) + count(out, kFailed)) ++killedDuringARun;
    load.stop();
    EXPECT_TRUE(load.faults().empty()) << load.faults().size() << " faults, the first: " << load.faults().front();
    expectCheckPasses(tree.workdir(), tree.tree().root());
    server = tree.start();
    auto stub = kvtest::makeStub(tree.port());
    EXPECT_EQ(load.judge(*stub, known), "") << "killed after " << delay.count() << " ms";
    stop(server);
  }
  std::printf("%d of %d kills came during a compaction\n", killedDuringARun, kKills);
}

TEST(OnlineCompaction, StartsByItselfOnlyWhenEnoughIsReclaimable) {
  struct Case {
    const char* settings;
    bool starts;
  };
  for (const Case& c : {Case{"COMPACT_PERCENT 50\nCOMPACT_MIN_MB 0\n", true},
                        Case{"COMPACT_PERCENT 0\nCOMPACT_MIN_MB 0\n", false},
                        Case{"COMPACT_MIN_MB 0\n", false},  // without the percentage: never by itself
                        Case{"COMPACT_MIN_MB 1\n", false}, Case{"COMPACT_PERCENT 100\nCOMPACT_MIN_MB 0\n", false}}) {
    SCOPED_TRACE(c.settings);
    CompactingTree tree("COMPACT_PERCENT 0\n");
    States states;
    {
      auto server = tree.start();
      auto stub = kvtest::makeStub(tree.port());
      // Twenty versions of each key: about 95% of the bytes reclaimable.
      states = writeHistory(*stub, 10, 20);
      stop(server);
    }
    tree.configure(c.settings);
    auto server = tree.start();
    auto stub = kvtest::makeStub(tree.port());
    if (c.starts) {
      ASSERT_TRUE(server->waitForOutput(kDone, kCompactLimit)) << server->out();
      EXPECT_NE(server->out().find(std::string(kStarted) + "by itself: about 9"), std::string::npos) << server->out();
      expectCompacted(tree.workdir(), states);
    } else {
      // The thread looks once a second.
      std::this_thread::sleep_for(2500ms);
      EXPECT_EQ(server->out().find(kStarted), std::string::npos) << server->out();
    }
    expectAnswers(*stub, states);
    stop(server);
  }
}

TEST(OnlineCompaction, SettingsOutOfRangeAreRefusedAtStart) {
  for (const char* settings : {"COMPACT_PERCENT 101\n", "COMPACT_PERCENT -1\n", "COMPACT_MIN_MB -1\n"}) {
    SCOPED_TRACE(settings);
    CompactingTree tree(settings);
    auto server = kvtest::startCompactingTavrin(tree.tree());
    EXPECT_EQ(server->wait(kStartLimit), 1) << server->out();
    const std::string key(settings, std::strchr(settings, ' '));
    EXPECT_NE(server->out().find("| Tavrin | " + key + " must be "), std::string::npos) << server->out();
    EXPECT_EQ(server->out().find(kvtest::kListening), std::string::npos) << server->out();
  }
}

TEST(OnlineCompaction, AFileOfAnotherInTheDataDirectoryStopsItAndStays) {
  CompactingTree tree;
  auto server = tree.start();
  auto stub = kvtest::makeStub(tree.port());
  const States states = writeHistory(*stub, 10, 2);
  kvtest::writeFile(tree.workdir() + "/notes", "mine");
  EXPECT_FALSE(compactOnSignal(*server));
  EXPECT_NE(server->out().find("holds files that are not the store's: notes"), std::string::npos) << server->out();
  EXPECT_EQ(kvtest::readFile(tree.workdir() + "/notes"), "mine");
  expectAnswers(*stub, states);
  stop(server);
}

TEST(OnlineCompaction, AStoreFileKeptElsewhereThroughALinkStopsIt) {
  CompactingTree tree;
  auto server = tree.start();
  auto stub = kvtest::makeStub(tree.port());
  const States states = writeHistory(*stub, 10, 2);
  stop(server);
  // The metadata moved beside the tree's configuration, a link in its place.
  const std::string elsewhere = tree.tree().root() + "/metadata.txt";
  fs::rename(tree.workdir() + "/" + kMetadataPath, elsewhere);
  fs::create_symlink(elsewhere, tree.workdir() + "/" + kMetadataPath);
  server = tree.start();
  stub = kvtest::makeStub(tree.port());
  EXPECT_FALSE(compactOnSignal(*server));
  EXPECT_NE(server->out().find("metadata.txt is a symbolic link"), std::string::npos) << server->out();
  EXPECT_TRUE(fs::is_symlink(tree.workdir() + "/" + kMetadataPath));
  expectAnswers(*stub, states);
  stop(server);
}

// A tmpfs of its own, unmounted when the object goes; mounted() is false
// where this process may not mount (not root, or in a container that
// forbids it).
class SmallFilesystem {
 public:
  SmallFilesystem(const std::string& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

TEST(OnlineCompaction, ADiskFullDuringACompactionLeavesTheOldStoreServing) {
  CompactingTree tree;
  // The data directory and its parent on a filesystem of 512 KiB: a store
  // of over 300 KiB of live records leaves no room for its copy.
  SmallFilesystem disk(tree.tree().root() + "/a", "512k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  fs::create_directories(tree.workdir());
  auto server = tree.start();
  auto stub = kvtest::makeStub(tree.port());
  States states;
  const std::string filler(200, 'v');
  for (int k = 0; k < 1500; ++k) {
    const std::string key = "key" + std::to_string(k);
    ASSERT_EQ(call(*stub, Method::Put, key, filler), filler) << "the disk filled before the store did";
    states[key] = filler;
  }
  const auto before = kvtest::filesOf(tree.workdir());
  EXPECT_FALSE(compactOnSignal(*server));
  EXPECT_NE(server->out().find("No space left on device"), std::string::npos) << server->out();
  EXPECT_EQ(kvtest::filesOf(tree.workdir()), before);
  EXPECT_FALSE(fs::exists(tree.staging()));
  // The room the run took is back: the store takes changes again.
  EXPECT_EQ(call(*stub, Method::Put, "key0", "after"), "after");
  states["key0"] = "after";
  // Asked of a sample: every get that misses the cache writes its value
  // again, and all of them would fill this small disk.
  States sample;
  for (int k = 0; k < 1500; k += 50) sample["key" + std::to_string(k)] = states["key" + std::to_string(k)];
  expectAnswers(*stub, sample);
  stop(server);
  server = tree.start();
  stub = kvtest::makeStub(tree.port());
  expectAnswers(*stub, sample);
  stop(server);
}

// What a killed run of each kind leaves (the server's compaction and the
// tool's compact under ".b.compacting", the tool's load under ".b.loading",
// each with the mark in the data directory) is cleared by each of them: the
// server as it starts, the tool's compact and its load; the server leaves
// the store itself as it found it.
TEST(OnlineCompaction, WhatAnyKilledRunLeftIsClearedByEachOfThem) {
  enum class Run { Server, Compact, Load };
  const auto name = [](Run run) { return run == Run::Server ? "server" : run == Run::Compact ? "compact" : "load"; };
  for (const Run leftBy : {Run::Server, Run::Compact, Run::Load}) {
    for (const Run clearedBy : {Run::Server, Run::Compact, Run::Load}) {
      SCOPED_TRACE(std::string("left by ") + name(leftBy) + ", cleared by " + name(clearedBy));
      CompactingTree tree;
      writeStoredHistory(tree);
      const std::string pairs = tree.tree().root() + "/pairs.jsonl";
      kvtest::writeFile(pairs, "{\"key\":\"k\",\"value\":\"v\"}\n");
      const auto runTool = [&](Run run, const std::map<std::string, std::string>& env) {
        return kvtest::runStoreTool({name(run), tree.workdir()}, tree.tree().root(), run == Run::Load ? pairs : "",
                                    env);
      };
      {
        kvtest::EnvironmentFor kill("TAVRIN_STORE_TEST_KILL", "exchanged");
        if (leftBy == Run::Server) {
          auto server = tree.start();
          server->kill(SIGUSR1);
          EXPECT_EQ(server->wait(kCompactLimit), 128 + SIGKILL) << server->out();
        } else {
          EXPECT_EQ(runTool(leftBy, {}).status, 128 + SIGKILL);
        }
      }
      const std::string staging = tree.tree().root() + (leftBy == Run::Load ? "/a/.b.loading" : "/a/.b.compacting");
      ASSERT_TRUE(fs::exists(staging));
      ASSERT_TRUE(fs::exists(tree.workdir() + "/" + kStagingMarkName));
      const auto left = storeFilesOf(tree.workdir());

      if (clearedBy == Run::Server) {
        auto server = tree.start();
        EXPECT_TRUE(server->waitForOutput("cleared the staging directory an interrupted compaction left", 10s))
            << server->out();
        stop(server);
        EXPECT_EQ(storeFilesOf(tree.workdir()), left);
      } else {
        const auto tool = runTool(clearedBy, {});
        EXPECT_EQ(tool.status, 0) << tool.err;
        EXPECT_NE(tool.err.find("cleared " + staging + " left by an interrupted run"), std::string::npos) << tool.err;
        EXPECT_NE(tool.err.find("removed " + tree.workdir() + "/" + kStagingMarkName + " left by an interrupted run"),
                  std::string::npos)
            << tool.err;
      }
      EXPECT_FALSE(fs::exists(tree.tree().root() + "/a/.b.compacting"));
      EXPECT_FALSE(fs::exists(tree.tree().root() + "/a/.b.loading"));
      EXPECT_FALSE(fs::exists(tree.workdir() + "/" + kStagingMarkName));
      expectCheckPasses(tree.workdir(), tree.tree().root());
    }
  }
}

// The new store's directory gets the old one's mode exactly, whatever the
// server's umask would take off a directory it makes.
TEST(OnlineCompaction, TheDataDirectoryKeepsItsModeUnderTheServersUmask) {
  CompactingTree tree;
  fs::permissions(tree.workdir(), static_cast<fs::perms>(0770));
  auto server = kvtest::startCompactingTavrin(tree.tree(), [] { ::umask(027); });
  ASSERT_TRUE(kvtest::waitUntilListening(*server, tree.port(), kStartLimit)) << server->out() << server->err();
  auto stub = kvtest::makeStub(tree.port());
  writeHistory(*stub, 10, 2);
  ASSERT_TRUE(compactOnSignal(*server)) << server->out();
  struct stat st;
  ASSERT_EQ(::stat(tree.workdir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u) << std::oct << (st.st_mode & 07777);
  stop(server);
}

}  // namespace
