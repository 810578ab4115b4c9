// The real Tavrin over shards that are not what it wrote: one cut short
// while the server was stopped (as a power loss leaves it), one removed
// while it serves. No answer may be bytes that were not stored for the key,
// and no compaction may make such bytes a key's value.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "CompactingServer.h"
#include "StoreTool.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"

namespace {

using namespace std::chrono_literals;
using kvtest::Method;

constexpr auto kStartLimit = 20s;
constexpr const char* kNotFound = "key not found";

// "abc", "bca" and "cab" have one byte sum, so one shard.
constexpr const char* kShardOfAbc = "24.txt";

std::string call(zelvor::Zelvor::Stub& stub, Method method, const std::string& key, const std::string& value = "") {
  return kvtest::callWithin(stub, method, key, value, 30s);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A tree whose server keeps `cacheSize` entries and may compact on SIGUSR1.
class Store : public kvtest::CompactingServer {
 public:
  using CompactingServer::CompactingServer;
  std::string shard(const char* name) const { return file(name); }
  kvtest::ToolRun check() { return tool({"check"}); }
};

// After a compaction, and again after a restart: each key answers as
// given, and check finds the store sound.
void expectKeptAcrossARestart(Store& store, const std::map<std::string, std::string>& answers) {
  for (const char* when : {"after the compaction", "after a restart"}) {
    SCOPED_TRACE(when);
    for (const auto& [key, answer] : answers) EXPECT_EQ(store.get(key), answer) << "key " << key;
    const auto check = store.check();
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    store.stop();
    store.start();
  }
}

TEST(DamagedShards, ACutTailIsNotServedAtStartNorSplicedByTheNextPutNorKeptByACompaction) {
  Store store(4);
  store.start();
  ASSERT_EQ(store.put("abc", "first value of abc"), "first value of abc");
  store.put("bca", "value of bca");
  store.put("abc", "old-value-of-abc-a");  // the shard's last record
  store.stop();
  // A power loss kept the line of abc's last put, not all of its record.
  ASSERT_EQ(::truncate(store.shard(kShardOfAbc).c_str(), static_cast<off_t>(kvtest::readFile(store.shard(kShardOfAbc)).size() - 10)), 0);

  store.start();
  EXPECT_EQ(count(store.out(), "Skipped 1 metadata lines whose records are not in their shards"), 1u) << store.out();
  const auto damaged = store.check();
  EXPECT_NE(damaged.out.find("line 3: "), std::string::npos) << damaged.out;
  // The next record of the shard lands where the cut one began.
  store.put("cab", "NEWDATA-NEWDATA-1");
  ASSERT_TRUE(store.compact()) << store.out();
  // The intact earlier record of abc stands.
  expectKeptAcrossARestart(store,
                           {{"abc", "first value of abc"}, {"bca", "value of bca"}, {"cab", "NEWDATA-NEWDATA-1"}});
}

TEST(DamagedShards, AShardCutWhileServingIsNoticedByTheNextPutAndNoCutRecordIsServedOrCompacted) {
  Store store(1);  // gets of all but the last key written are read from the shard
  store.start();
  store.put("abc", "first value of abc");
  store.put("bca", "value of bca");
  store.put("abc", "old-value-of-abc-a");  // the shard's last record
  store.put("zz", "evicts the others");
  const std::string shard = store.shard(kShardOfAbc);
  ASSERT_EQ(::truncate(shard.c_str(), static_cast<off_t>(kvtest::readFile(shard).size() - 10)), 0);
  // Its record lands where the cut one began.
  ASSERT_EQ(store.put("cab", "NEWDATA-NEWDATA-1"), "NEWDATA-NEWDATA-1");
  store.put("zz", "evicts cab");
  EXPECT_EQ(count(store.out(), "| Store | 24.txt is shorter than the store wrote it"), 1u) << store.out();
  EXPECT_EQ(store.get("abc"), "first value of abc") << "its latest record was cut: the earlier one stands";
  EXPECT_EQ(store.get("bca"), "value of bca");
  EXPECT_EQ(store.get("cab"), "NEWDATA-NEWDATA-1");
  ASSERT_TRUE(store.compact()) << store.out();
  expectKeptAcrossARestart(store,
                           {{"abc", "first value of abc"}, {"bca", "value of bca"}, {"cab", "NEWDATA-NEWDATA-1"}});
  EXPECT_EQ(count(store.out(), "is shorter than the store wrote it"), 0u) << "a restart finds nothing to drop";
}

TEST(DamagedShards, AShardRemovedWhileServingNeverAnswersAnotherKeysBytes) {
  Store store(1);  // every get but the last put's is read from the shard
  store.start();
  store.put("abc", "value of abc");
  store.put("bca", "value of bca");
  store.put("zz", "evicts the others");
  ASSERT_EQ(::unlink(store.shard(kShardOfAbc).c_str()), 0);
  // Recreated, the shard holds this record where the others lay.
  store.put("cab", "NEWDATA-NEWDATA-NEWDATA-NEWDATA");
  store.put("zz", "evicts cab");
  // The put found the shard shorter than written: the records it held are
  // gone, and their keys with them, as neither had an earlier record.
  EXPECT_EQ(count(store.out(), "| Store | 24.txt is shorter than the store wrote it (0 bytes): 2 keys whose records "
                               "lay past its end: 0 serve their earlier records again, 2 with none are deleted"),
            1u)
      << store.out();
  for (const char* key : {"abc", "bca"}) EXPECT_EQ(store.get(key), kNotFound) << store.out();
  ASSERT_TRUE(store.compact()) << store.out();
  expectKeptAcrossARestart(store, {{"abc", kNotFound}, {"bca", kNotFound}, {"cab", "NEWDATA-NEWDATA-NEWDATA-NEWDATA"}});
}

// A page of a shard that cannot be read at start (EIO): an ERROR line that
// names the shard and exit status 1, before anything listens; never a
// signal (a read through a memory map dies by SIGBUS there).
TEST(DamagedShards, AShardThatCannotBeReadAtStartIsAnErrorLineAndExitStatusOne) {
  kvtest::TavrinTree tree;
  const int port = kvtest::freePort();
  tree.writeConfig(kvtest::tavrinConfig(port, 4, 1, 2, "LRU"));
  {
    auto server = kvtest::startTavrin(tree);
    ASSERT_TRUE(kvtest::waitUntilListening(*server, port, kStartLimit)) << server->out() << server->err();
    auto stub = kvtest::makeStub(port);
    ASSERT_EQ(call(*stub, Method::Put, "abc", "value of abc"), "value of abc");
    server->kill(SIGTERM);
    ASSERT_NE(server->wait(10s), -1);
  }
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  // A sanitized server would refuse a library loaded ahead of its runtime.
  kvtest::EnvironmentFor asan("ASAN_OPTIONS", std::string(sanitizerOptions != nullptr ? sanitizerOptions : "") +
                                                  ":verify_asan_link_order=0");
  kvtest::EnvironmentFor preload("LD_PRELOAD", UNREADABLE_FILE_LIB);
  kvtest::EnvironmentFor unreadable("KVTEST_UNREADABLE", kShardOfAbc);
  auto server = kvtest::startTavrin(tree);
  ASSERT_EQ(server->wait(kStartLimit), 1) << server->out() << server->err();
  const std::string out = server->out();
  EXPECT_NE(out.find("| Tavrin | cannot read 24.txt: Input/output error"), std::string::npos) << out;
  EXPECT_EQ(out.find("Server listening"), std::string::npos) << out;
}

// A shard that cannot be read, also where it holds only a record that a
// later line overtook: no server starts on the store, so check must not
// call it sound; it names the shard, and dump leaves out what it cannot
// read (as today) and fails unless told to skip it.
struct UnreadableCase {
  const char* title;
  std::string metadata;  // "a" lives in 7.txt, "b" in 8.txt
  std::string dumpNote;  // a line on dump's standard error; empty: none
};

TEST(DamagedShards, AShardThatCannotBeReadIsDamageToCheckAsItStopsTheStart) {
  const UnreadableCase cases[] = {
      {"the key's latest record", "a:5:1:0\nb:3:1:0\n",
       "dump: skipping key \"a\" (7.txt at 1): shard cannot be read: Input/output error"},
      {"only a record a deletion overtook", "a:5:1:0\na:5:1:1\nb:3:1:0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    kvtest::TavrinTree tree;
    const int port = kvtest::freePort();
    tree.writeConfig(kvtest::tavrinConfig(port, 4, 1, 2, "LRU"));
    kvtest::writeFile(tree.workdir() + "/metadata.txt", c.metadata);
    kvtest::writeFile(tree.workdir() + "/7.txt", "ahello");
    kvtest::writeFile(tree.workdir() + "/8.txt", "bxyz");
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    kvtest::EnvironmentFor asan("ASAN_OPTIONS", std::string(sanitizerOptions != nullptr ? sanitizerOptions : "") +
                                                    ":verify_asan_link_order=0");
    kvtest::EnvironmentFor preload("LD_PRELOAD", UNREADABLE_FILE_LIB);
    kvtest::EnvironmentFor unreadable("KVTEST_UNREADABLE", "7.txt");
    auto server = kvtest::startTavrin(tree);
    ASSERT_EQ(server->wait(kStartLimit), 1) << server->out() << server->err();
    EXPECT_NE(server->out().find("| Tavrin | cannot read 7.txt: Input/output error"), std::string::npos)
        << server->out();

    const auto check = kvtest::runStoreTool({"check", tree.workdir()}, tree.root());
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("\n  7.txt cannot be read: Input/output error: a server does not start on this store\n"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("\ndamaged\n"), std::string::npos) << check.out;
    const auto dump = kvtest::runStoreTool({"dump", "--skip-damaged", tree.workdir()}, tree.root());
    EXPECT_EQ(dump.out, "{\"key\":\"b\",\"value\":\"xyz\"}\n") << dump.err;
    if (!c.dumpNote.empty()) {
      EXPECT_NE(dump.err.find(c.dumpNote + "\n"), std::string::npos) << dump.err;
    }
  }
}

}  // namespace
