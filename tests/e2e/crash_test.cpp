// The real Tavrin killed with SIGKILL at random moments while several callers
// store values, and restarted on the same files each time. After every
// restart: each key reads back the value of its last acknowledged put, or of
// a put of the same key that was sent no earlier (acknowledged, or still in
// flight when the server died); a key that no put touched in the round keeps
// its value; the keys stored before the first round and the keys never
// stored are as they were. One round kills the server during start-up, while
// it reads a metadata file of tens of thousands of lines.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"
#include "keyvalue.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvtest::makeStub;
using kvtest::Method;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 5s;
constexpr int kRounds = 8;
constexpr int kCallers = 4;
constexpr int kKeys = 6;
constexpr int kFillerKeys = 40000;
constexpr const char* kNotFound = "key not found";

std::string keyName(int k) { return "k" + std::to_string(k); }
std::string fillerKey(int i) { return "fill" + std::to_string(i); }
std::string fillerValue(int i) { return "filler value " + std::to_string(i); }

// A Tavrin tree that can be filled with stored keys before the server starts.
class ServerTree : public kvtest::TavrinTree {
 public:
  // Writes the shard files and metadata.txt of kFillerKeys stored keys
  // directly, laid out as the store lays them out.
  void writeFillers() const {
    FileService naming;
    std::map<std::string, std::string> shards;
    std::string metadata;
    for (int i = 0; i < kFillerKeys; ++i) {
      const std::string key = fillerKey(i);
      const std::string value = fillerValue(i);
      std::string& shard = shards[naming.getFilePath(key)];
      shard += key;
      metadata += key + ":" + std::to_string(value.size()) + ":" + std::to_string(shard.size()) + ":0\n";
      shard += value;
    }
    for (const auto& [name, contents] : shards) kvtest::writeFile(workdir() + "/" + name, contents);
    kvtest::writeFile(workdir() + "/" + kMetadataPath, metadata);
  }
};

// The reply, or nullopt when the call did not end with OK.
std::optional<std::string> call(zelvor::Zelvor::Stub& stub, bool put, const std::string& key,
                                const std::string& value = "") {
  const Method method = put ? Method::Put : Method::Get;
  zelvor::Response response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  grpc::Status status =
      kvtest::invoke(stub, method, &context, kvtest::makeRequest(key, value, kvtest::typeOf(method)), &response);
  if (!status.ok()) return std::nullopt;
  return response.value();
}

// One put as its caller saw it.
struct Put {
  std::string value;
  Clock::time_point sent;
  std::optional<Clock::time_point> acknowledged;  // none: failed or in flight at the kill
};

// What the callers of one round sent, per key.
class PutLog {
 public:
  void add(int key, Put put) {
    std::lock_guard<std::mutex> lock(mutex_);
    puts_[key].push_back(std::move(put));
  }
  std::map<int, std::vector<Put>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(puts_);
  }

 private:
  std::mutex mutex_;
  std::map<int, std::vector<Put>> puts_;
};

// Why `read` is not an allowed value of a key after the round, or empty when
// it is. `before` is the key's value at the start of the round (nullopt: not
// stored). A candidate is the value at the start or any value sent in the
// round; it is ruled out when some acknowledged put was sent only after the
// candidate's put had been acknowledged, since that put then overwrote it.
std::string judge(const std::optional<std::string>& before, const std::vector<Put>& puts, const std::string& read) {
  std::optional<Clock::time_point> lastSentAcknowledged;
  for (const Put& p : puts) {
    if (p.acknowledged && (!lastSentAcknowledged || p.sent > *lastSentAcknowledged)) lastSentAcknowledged = p.sent;
  }
  for (const Put& p : puts) {
    if (p.value != read) continue;
    if (p.acknowledged && lastSentAcknowledged && *p.acknowledged < *lastSentAcknowledged) {
      return "reads " + read + ", overwritten by a later acknowledged put";
    }
    return "";
  }
  const std::string start = before.value_or(kNotFound);
  if (read == start) {
    return lastSentAcknowledged ? "reads " + read + " from before the round, though a put of the round was "
                                  "acknowledged"
                                : "";
  }
  return "reads " + read + ", which was never sent (value before the round: " + start + ")";
}

class Server {
 public:
  Server(const ServerTree& tree, bool lru) : port_(kvtest::freePort()) {
    tree.writeConfig(kvtest::tavrinConfig(port_, /*cacheSize=*/3, /*queues=*/2, /*threads=*/4, lru ? "LRU" : "LFU"));
    process_ = kvtest::startTavrin(tree);
  }
  bool listening() { return kvtest::waitUntilListening(*process_, port_, kStartLimit); }
  int port() const { return port_; }
  kvtest::Process& process() { return *process_; }

 private:
  int port_;
  std::unique_ptr<kvtest::Process> process_;
};

TEST(Crash, AcknowledgedPutsSurviveSigkillAtAnyMoment) {
  ServerTree tree;
  tree.writeFillers();
  std::mt19937 random(std::random_device{}());
  std::map<int, std::optional<std::string>> values;  // each key's value at the start of a round
  for (int k = 0; k < kKeys; ++k) values[k] = std::nullopt;

  // How long a start takes, measured on the first start, to aim the kill of
  // the start-up round inside it.
  Clock::duration startTime{};
  {
    auto spawned = Clock::now();
    Server server(tree, true);
    ASSERT_TRUE(server.listening()) << server.process().out() << server.process().err();
    startTime = Clock::now() - spawned;
  }

  for (int round = 0; round < kRounds; ++round) {
    const bool lru = round % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (lru ? " (LRU)" : " (LFU)"));
    PutLog log;
    bool killedInStartUp = false;
    {
      Server server(tree, lru);
      if (round == 1 || round == 5) {
        // Killed during start-up: right after the spawn, or at a random
        // moment before it listens.
        auto delay = round == 1 ? Clock::duration::zero()
                                : std::chrono::duration_cast<Clock::duration>(
                                      startTime * std::uniform_real_distribution<double>(0.05, 0.9)(random));
        std::this_thread::sleep_for(delay);
        server.process().kill(SIGKILL);
        killedInStartUp = server.process().out().find(kvtest::kListening) == std::string::npos;
        std::printf("round %d: killed %.1f ms after the spawn (a start takes %.1f ms), %s\n", round,
                    std::chrono::duration<double, std::milli>(delay).count(),
                    std::chrono::duration<double, std::milli>(startTime).count(),
                    killedInStartUp ? "before listening" : "after listening");
      } else {
        ASSERT_TRUE(server.listening()) << server.process().out() << server.process().err();
        std::atomic<bool> stop{false};
        std::atomic<size_t> acknowledgedSoFar{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
          callers.emplace_back([&, c] {
            auto stub = makeStub(server.port());
            std::mt19937 pick(static_cast<unsigned>(round * 100 + c));
            for (int seq = 0; !stop && seq < 100000; ++seq) {
              const int key = static_cast<int>(pick() % kKeys);
              Put put{"r" + std::to_string(round) + "-c" + std::to_string(c) + "-s" + std::to_string(seq),
                      Clock::now(), std::nullopt};
              auto reply = call(*stub, true, keyName(key), put.value);
              if (reply && *reply == put.value) {
                put.acknowledged = Clock::now();
                ++acknowledgedSoFar;
              }
              log.add(key, std::move(put));
              if (!reply) break;  // the server is gone
            }
          });
        }
        // The kill comes at a random moment once the load is under way: on a
        // busy machine the callers may take a while to connect.
        const auto underWay = Clock::now() + kStartLimit;
        while (acknowledgedSoFar == 0 && Clock::now() < underWay) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 850)(random)));
        server.process().kill(SIGKILL);
        stop = true;
        for (auto& t : callers) t.join();
      }
      server.process().wait(10s);
    }
    if (round == 1) {
      EXPECT_TRUE(killedInStartUp) << "the kill right after the spawn came after the start";
    }

    // Restart on the same files and read everything back.
    Server server(tree, lru);
    ASSERT_TRUE(server.listening()) << server.process().out() << server.process().err();
    auto stub = makeStub(server.port());
    auto puts = log.take();
    size_t acknowledged = 0;
    for (int k = 0; k < kKeys; ++k) {
      for (const Put& p : puts[k]) acknowledged += p.acknowledged.has_value();
      auto read = call(*stub, false, keyName(k));
      ASSERT_TRUE(read) << "get of " << keyName(k) << " failed after the restart";
      std::string verdict = judge(values[k], puts[k], *read);
      EXPECT_EQ(verdict, "") << keyName(k) << " after " << puts[k].size() << " puts in the round";
      values[k] = *read == kNotFound ? std::nullopt : std::optional<std::string>(*read);
    }
    if (round != 1 && round != 5) {
      size_t sent = 0;
      for (const auto& [k, list] : puts) sent += list.size();
      std::printf("round %d: %zu puts sent, %zu acknowledged before the kill\n", round, sent, acknowledged);
      EXPECT_GT(acknowledged, 0u) << "no put was acknowledged before the kill";
    }

    // Untouched keys: a sample of the fillers, and keys never stored.
    for (int i = 0; i < 40; ++i) {
      const int f = static_cast<int>(random() % kFillerKeys);
      EXPECT_EQ(call(*stub, false, fillerKey(f)).value_or("<failed>"), fillerValue(f)) << fillerKey(f);
    }
    for (const char* key : {"never", "k6", ""}) {
      EXPECT_EQ(call(*stub, false, key).value_or("<failed>"), kNotFound) << "key \"" << key << "\"";
    }
    if (HasFailure()) break;
  }
}

}  // namespace
