// The two cache policies over real files in a scratch working directory:
// the order of entries, every reply and log line, the write-through seen in
// the shard files and metadata.txt, and what a refused or failed write leaves.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KVStorage.h"
#include "TestSupport.h"
#include "base/MutexLock.h"
#include "kvcache/LRUCache.h"
#include "logs/colorlog.h"
#include "store/format/RecordChecksums.h"

namespace fs = std::filesystem;

namespace {

// Drives the LRU and LFU caches through puts, gets and deletes in scratch directories and compares
// replies, log lines, list order and files on disk with tables of expected values. Calls go
// through run(); consistent() checks that map, list and count index agree, and order() or
// contents() turn the list into one string to compare. Storage paths are relative, so the working
// directory must be set before a cache is made or a shard file touched. Failures are staged by
// putting something unreadable or unwritable where a file belongs, then undone to see what storage
// still holds.
enum class Policy { LRU, LFU };

// The tag is also part of the log lines compared below, so it must match the one the cache prints
// and is more than a label for traces.
const char* tagOf(Policy p) { return p == Policy::LRU ? "LRUCache" : "LFUCache"; }

// Storage is not cleared here. Two caches made in one working directory use the same files, which
// is how tests get a key that storage holds and the cache under test does not.
std::unique_ptr<Cache> makeCache(Policy p, int32_t capacity) {
  if (p == Policy::LRU) return std::make_unique<LRUCache>(capacity);
  return std::make_unique<LFUCache>(capacity);
}

// One console log line as the cache writes it from the calling thread.
std::string logLine(const char* colour, const std::string& tag, const std::string& message) {
  // The thread id is the caller's, so an expected line matches only when the cache logs from the
  // test's own thread.
  return std::string(colour) + "thread:" + getThreadId() + " | " + tag + " | " + message + "\x1b[0m\n";
}
// The level shows in the ANSI colour alone: 37 (white) for information, 31 (red) for an error, 34
// (blue) for a warning. The text has no level word, so comparing whole lines with their colour
// codes is what tells the levels apart.
std::string info(const std::string& tag, const std::string& message) { return logLine("\x1b[37m", tag, message); }
std::string error(const std::string& tag, const std::string& message) { return logLine("\x1b[31m", tag, message); }
std::string warn(const std::string& tag, const std::string& message) { return logLine("\x1b[34m", tag, message); }

// Checks the cache's invariants: size within capacity and equal to both the
// map's and the list's length, the list linked the same both ways, every
// list node mapped under its own key, and the list's index of counts.
::testing::AssertionResult consistent(const Cache& cache) {
  // Takes no lock, so no other thread may use the cache meanwhile. It returns at the first broken
  // rule, and the order of the checks matters: later ones rely on links and mappings that earlier
  // ones have proved.
  const List& list = *cache.list;
  // An empty list has both ends null. A single null end means that an insert or a removal updated
  // only half of the list.
  if ((list.first() == nullptr) != (list.last() == nullptr)) return ::testing::AssertionFailure() << "one end null";
  std::vector<Node*> forward;
  for (Node* n = list.first(); n != nullptr; n = n->next) {
    // Keeps a cycle in the next links from looping forever. With 3 mapped keys the walk gives up
    // once 5 nodes are collected, since 5 > 3 + 1.
    if (forward.size() > cache.cacheHashMap.size() + 1) return ::testing::AssertionFailure() << "list too long";
    // The last node must be the rear that the list names; for every other node the successor must
    // point back to it.
    if (n->next == nullptr ? n != list.last() : n->next->prev != n) {
      return ::testing::AssertionFailure() << "broken link after '" << n->key << "'";
    }
    // Comparing the pointer, not just the presence of the key, catches a map entry that leads to
    // another node of the same key.
    auto it = cache.cacheHashMap.find(n->key);
    if (it == cache.cacheHashMap.end() || it->second != n) {
      return ::testing::AssertionFailure() << "list node '" << n->key << "' not mapped to itself";
    }
    forward.push_back(n);
  }
  // The walk compares prev only for nodes that follow another one, so the front's own prev needs
  // this separate check.
  if (list.first() != nullptr && list.first()->prev != nullptr) return ::testing::AssertionFailure() << "front->prev";
  // Every listed node is known to be mapped to itself by now, so equal lengths mean that no mapped
  // key is absent from the list.
  if (forward.size() != cache.cacheHashMap.size()) {
    return ::testing::AssertionFailure() << "list holds " << forward.size() << " nodes, map " << cache.cacheHashMap.size();
  }
  if (cache.size != static_cast<int32_t>(forward.size())) {
    return ::testing::AssertionFailure() << "size " << cache.size << " but " << forward.size() << " nodes";
  }
  if (cache.size > cache.capacity) return ::testing::AssertionFailure() << "size above capacity";
  // Each run of one count found through first_of from its count, and no other count indexed.
  size_t runs = 0;
  // A run is a stretch of neighbours with the same count. The order k3/2 k2/2 k1 has two runs, so
  // first_of(2) must be k3 and first_of(1) must be k1.
  for (Node* n : forward) {
    // Only the head of a run is looked up. If equal counts were split, as in 2 1 2, both stretches
    // would have a head, and first_of(2) could match only one of them, so this also catches a list
    // out of order in that way.
    if (n->prev != nullptr && n->prev->frequency == n->frequency) continue;
    ++runs;
    if (list.first_of(n->frequency) != n) {
      return ::testing::AssertionFailure() << "first_of(" << n->frequency << ") is not '" << n->key << "'";
    }
  }
  // Each run was found under its count, so a surplus here is a count that stayed indexed after its
  // last node left.
  if (list.runs() != runs) return ::testing::AssertionFailure() << list.runs() << " counts indexed, " << runs << " runs";
  return ::testing::AssertionSuccess();
}

// Keys front to rear, "key/count" where the count is not 1.
std::string order(const Cache& cache) {
  // Leaving out a count of 1 lets the LRU tables read as plain keys, because their entries stay at
  // 1. An empty cache gives the empty string.
  std::string out;
  for (Node* n = cache.list->first(); n != nullptr; n = n->next) {
    if (!out.empty()) out += ' ';
    out += n->key;
    if (n->frequency != 1) out += "/" + std::to_string(n->frequency);
  }
  return out;
}

// Order with the cached values: "key/count=value ..." front to rear.
std::string contents(const Cache& cache) {
  // Meant for comparing before and after. It prints the count even at 1, and the value too, so a
  // change of either is seen although the order of keys stays the same.
  std::string out;
  for (Node* n = cache.list->first(); n != nullptr; n = n->next) {
    if (!out.empty()) out += ' ';
    out += n->key + "/" + std::to_string(n->frequency) + "=" + n->value;
  }
  return out;
}

// The regular files of the working directory, with their contents, but
// the records' checksums file (record_checksums_test holds its tests).
std::map<std::string, std::string> regularFiles() {
  std::map<std::string, std::string> files;
  // The iterator does not descend, so a directory standing in a file's place is left out together
  // with whatever it holds. A file moved aside by replaceByDirectory is still a regular file and
  // is listed under its .aside name.
  for (const auto& entry : fs::directory_iterator(".")) {
    std::error_code linkLoop;
    if (entry.path().filename() == kChecksumsFileName) continue;
    // The overload with an error code returns false where the other would throw, so a symbolic
    // link that leads to itself is passed over and does not end the test.
    if (entry.is_regular_file(linkLoop)) {
      files[entry.path().filename().string()] = kvtest::readFile(entry.path().string());
    }
  }
  return files;
}

// The name is relative to the working directory, for example 7.txt for the key "a", so it can be
// used directly as a key into regularFiles().
std::string shardOf(const std::string& key) { return FileService().getFilePath(key); }

// Puts a directory where the file `name` was; the file is kept aside.
void replaceByDirectory(const std::string& name) {
  // The file has to move first, because create_directory cannot replace one. Where no file exists
  // yet, only the directory is made, and restoreFile() later leaves the name free again.
  if (fs::exists(name)) fs::rename(name, name + ".aside");
  fs::create_directory(name);
}

void restoreFile(const std::string& name) {
  // fs::remove takes away a directory only when it is empty and throws otherwise, so anything
  // written inside it makes the test fail here.
  fs::remove(name);
  if (fs::exists(name + ".aside")) fs::rename(name + ".aside", name);
}

enum class Op { Get, Put, Del };

const char* nameOf(Op op) { return op == Op::Get ? "get" : op == Op::Put ? "put" : "del"; }

// The value is handed on for a put only, so callers may pass any text with a get or a delete. The
// return after the switch is for an Op outside the three named values.
std::string run(Cache& cache, Op op, const std::string& key, const std::string& value) {
  switch (op) {
    case Op::Get: return cache.get(key);
    case Op::Put: return cache.put(key, value);
    case Op::Del: return cache.del(key);
  }
  return "";
}

std::string describeOp(Op op, const std::string& key, const std::string& value) {
  std::string text = std::string(nameOf(op)) + "(" + key;
  if (op == Op::Put) text += ", " + value;
  return text + ")";
}

// The store writes files relative to the working directory: each test gets a
// scratch one, and the log of set-up steps is kept off the test output.
class CacheTest : public ::testing::Test {
 protected:
  // The order of the members matters: cwd_ takes its path from scratch_, so scratch_ must be built
  // first and is destroyed last.
  kvtest::ScratchDir scratch_;
  kvtest::WorkingDir cwd_{scratch_.path()};
  // Tests that compare log lines open a second capture around the one call they check, so set-up
  // lines do not mix with the text they compare.
  kvtest::CaptureStdout quiet_;
};

// ---------------------------------------------------------------------------
// Order of entries

struct Step {
  // The text fields are plain pointers to literals in the tables, so a step owns no memory and is
  // cheap to copy into the vectors.
  Op op;
  const char* key;
  const char* value;
  const char* reply;
  const char* order;  // front to rear afterwards
};

struct Scenario {
  const char* name;
  Policy policy;
  int32_t capacity;
  // The steps run on one cache, each starting from the state the step before it left, so removing
  // or moving one changes the expected order of those after it.
  std::vector<Step> steps;
};

// In the LRU tables a put or a hit brings the entry to the front, and an insert at capacity drops
// the rear. The LFU tables sort by falling count: a hit puts the entry behind those that already
// have its new count, and the rear makes room. So k1 k2 at capacity 2 becomes k1 k3 after a put of
// k3, and k1/3 k2/2 becomes k1/3 k2/3 after a get of k2.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"LRU capacity 3, a get as a use",
       Policy::LRU,
       3,
       {{Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Put, "k2", "v2", "successfully addedv2", "k2 k1"},
        {Op::Put, "k3", "v3", "successfully addedv3", "k3 k2 k1"},
        {Op::Get, "k1", "", "v1", "k1 k3 k2"},
        {Op::Put, "k4", "v4", "successfully addedv4", "k4 k1 k3"},
        {Op::Get, "k2", "", "v2", "k2 k4 k1"}}},
      {"LRU capacity 3, a put as a use",
       Policy::LRU,
       3,
       {{Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Put, "k2", "v2", "successfully addedv2", "k2 k1"},
        {Op::Put, "k3", "v3", "successfully addedv3", "k3 k2 k1"},
        {Op::Put, "k1", "w1", "update successfully!!:valuew1", "k1 k3 k2"},
        {Op::Put, "k4", "v4", "successfully addedv4", "k4 k1 k3"},
        {Op::Get, "k1", "", "w1", "k1 k4 k3"}}},
      {"LRU capacity 1",
       Policy::LRU,
       1,
       {{Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Put, "k2", "v2", "successfully addedv2", "k2"},
        {Op::Get, "k1", "", "v1", "k1"},
        {Op::Get, "k2", "", "v2", "k2"}}},
      {"LRU deletes of front, rear and only entry",
       Policy::LRU,
       3,
       {{Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Put, "k2", "v2", "successfully addedv2", "k2 k1"},
        {Op::Put, "k3", "v3", "successfully addedv3", "k3 k2 k1"},
        {Op::Del, "k3", "", "successfully deleted for key: k3", "k2 k1"},
        {Op::Put, "k4", "v4", "successfully addedv4", "k4 k2 k1"},
        {Op::Del, "k1", "", "successfully deleted for key: k1", "k4 k2"},
        {Op::Put, "k5", "v5", "successfully addedv5", "k5 k4 k2"},
        {Op::Put, "k6", "v6", "successfully addedv6", "k6 k5 k4"},
        {Op::Get, "k3", "", "key not found", "k6 k5 k4"},
        {Op::Del, "k2", "", "successfully deletedk2", "k6 k5 k4"},
        {Op::Del, "k2", "", "key not found", "k6 k5 k4"},
        {Op::Del, "k5", "", "successfully deleted for key: k5", "k6 k4"},
        {Op::Del, "k6", "", "successfully deleted for key: k6", "k4"},
        {Op::Del, "k4", "", "successfully deleted for key: k4", ""},
        {Op::Put, "k7", "v7", "successfully addedv7", "k7"}}},
      {"LFU capacity 2, keys never read",
       Policy::LFU,
       2,
       {{Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Put, "k2", "v2", "successfully addedv2", "k1 k2"},
        {Op::Put, "k3", "v3", "successfully addedv3", "k1 k3"},
        {Op::Put, "k4", "v4", "successfully addedv4", "k1 k4"}}},
      {"LFU capacity 3, gets of k3 and k2",
       Policy::LFU,
       3,
       {{Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Put, "k2", "v2", "successfully addedv2", "k1 k2"},
        {Op::Put, "k3", "v3", "successfully addedv3", "k1 k2 k3"},
        {Op::Get, "k3", "", "v3", "k3/2 k1 k2"},
        {Op::Get, "k2", "", "v2", "k3/2 k2/2 k1"},
        {Op::Put, "k4", "v4", "successfully addedv4", "k3/2 k2/2 k4"}}},
      {"LFU get of the front",
       Policy::LFU,
       2,
       {{Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Put, "k2", "v2", "successfully addedv2", "k1 k2"},
        {Op::Get, "k1", "", "v1", "k1/2 k2"},
        {Op::Get, "k1", "", "v1", "k1/3 k2"}}},
      {"LFU put to a cached key",
       Policy::LFU,
       2,
       {{Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Put, "k2", "v2", "successfully addedv2", "k1 k2"},
        {Op::Put, "k2", "w2", "update successfully!!:valuew2", "k2/2 k1"},
        {Op::Get, "k2", "", "w2", "k2/3 k1"},
        {Op::Put, "k3", "v3", "successfully addedv3", "k2/3 k3"}}},
      {"LFU entry back from storage at count 1",
       Policy::LFU,
       2,
       {{Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Get, "k1", "", "v1", "k1/2"},
        {Op::Get, "k1", "", "v1", "k1/3"},
        {Op::Put, "k2", "v2", "successfully addedv2", "k1/3 k2"},
        {Op::Get, "k2", "", "v2", "k1/3 k2/2"},
        {Op::Get, "k2", "", "v2", "k1/3 k2/3"},
        {Op::Get, "k2", "", "v2", "k2/4 k1/3"},
        {Op::Put, "k3", "v3", "successfully addedv3", "k2/4 k3"},
        {Op::Put, "k4", "v4", "successfully addedv4", "k2/4 k4"},
        {Op::Get, "k1", "", "v1", "k2/4 k1"}}},
      {"LFU deletes, then inserts at capacity",
       Policy::LFU,
       2,
       {{Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Put, "k2", "v2", "successfully addedv2", "k1 k2"},
        {Op::Get, "k2", "", "v2", "k2/2 k1"},
        {Op::Del, "k2", "", "successfully deleted: k2", "k1"},
        {Op::Put, "k3", "v3", "successfully addedv3", "k1 k3"},
        {Op::Put, "k4", "v4", "successfully addedv4", "k1 k4"},
        {Op::Del, "k3", "", "successfully deleted: k3", "k1 k4"},
        {Op::Del, "k3", "", "key not found", "k1 k4"},
        {Op::Get, "k2", "", "key not found", "k1 k4"}}},
      {"LRU empty value, cached and evicted",
       Policy::LRU,
       1,
       {{Op::Put, "e", "", "successfully added", "e"},
        {Op::Get, "e", "", "", "e"},
        {Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Get, "e", "", "key not found", "k1"}}},
      {"LFU empty value, cached and evicted",
       Policy::LFU,
       1,
       {{Op::Put, "e", "", "successfully added", "e"},
        {Op::Get, "e", "", "", "e/2"},
        {Op::Put, "k1", "v1", "successfully addedv1", "k1"},
        {Op::Get, "e", "", "key not found", "k1"}}},
  };
  return all;
}

TEST_F(CacheTest, OrderOfEntriesAfterEachStep) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    // Each scenario on fresh files.
    kvtest::ScratchDir dir;
    // Must stand before the cache is made, so that its relative files land in this scenario's
    // directory; keys left by the scenario before would otherwise be found in storage.
    kvtest::WorkingDir into(dir.path());
    auto cache = makeCache(s.policy, s.capacity);
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& st = s.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + describeOp(st.op, st.key, st.value));
      EXPECT_EQ(run(*cache, st.op, st.key, st.value), st.reply);
      // A broken list ends the test here, because order() and the next step would follow its
      // links. A wrong reply or order is only recorded, and the steps go on.
      ASSERT_TRUE(consistent(*cache));
      EXPECT_EQ(order(*cache), st.order);
    }
  }
}

// Counts at the top of their range: a hit on an entry at the largest count
// leaves it there, the entries stay ordered and the oldest of the top count
// keeps the front.
TEST_F(CacheTest, LfuCountsStopAtTheirLargestValue) {
  const std::string top = std::to_string(std::numeric_limits<int32_t>::max());
  const std::string below = std::to_string(std::numeric_limits<int32_t>::max() - 1);
  // The second string starts with its blank, so that joining the two gives the form order()
  // prints.
  const std::string bTop = "b/" + top, aTop = " a/" + top;
  // The expected order is joined at run time and has to own its text, unlike the literals that
  // Step points to.
  struct TopStep {
    Op op;
    const char* key;
    const char* value;
    const char* reply;
    std::string order;  // front to rear afterwards
  };
  // The first get takes b from 2147483646 to 2147483647, past a; the second leaves it there, where
  // one more would overflow int32_t. When a reaches the same count it goes behind b, and further
  // hits on either move nothing. The put of d then evicts c, the rear, although c had just been
  // hit.
  const std::vector<TopStep> steps = {
      {Op::Get, "b", "", "v2", bTop + " a/" + below + " c"},
      {Op::Get, "b", "", "v2", bTop + " a/" + below + " c"},
      {Op::Get, "a", "", "v1", bTop + aTop + " c"},
      {Op::Get, "a", "", "v1", bTop + aTop + " c"},
      {Op::Put, "b", "w2", "update successfully!!:valuew2", bTop + aTop + " c"},
      {Op::Get, "c", "", "v3", bTop + aTop + " c/2"},
      {Op::Put, "d", "v4", "successfully addedv4", bTop + aTop + " d"},
      {Op::Get, "d", "", "v4", bTop + aTop + " d/2"},
  };
  LFUCache cache(3);
  ASSERT_EQ(cache.put("a", "v1"), "successfully addedv1");
  ASSERT_EQ(cache.put("b", "v2"), "successfully addedv2");
  ASSERT_EQ(cache.put("c", "v3"), "successfully addedv3");
  // So many hits cannot be made in a test, so the counts are written straight into the nodes. Both
  // get the same value and c stays at 1, which keeps the list sorted without moving a node.
  for (const char* key : {"a", "b"}) cache.cacheHashMap.at(key)->frequency = std::numeric_limits<int32_t>::max() - 1;
  // Writing the counts directly bypasses the list's index, which still knows these nodes under
  // count 1. It has to be rebuilt before the next call, since consistent() looks every run up
  // through it.
  cache.list->recount();
  ASSERT_EQ(order(cache), "a/" + below + " b/" + below + " c");
  for (size_t i = 0; i < steps.size(); ++i) {
    const TopStep& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + describeOp(st.op, st.key, st.value));
    EXPECT_EQ(run(cache, st.op, st.key, st.value), st.reply);
    ASSERT_TRUE(consistent(cache));
    EXPECT_EQ(order(cache), st.order);
  }
}

// ---------------------------------------------------------------------------
// Replies and log lines

enum class Held { Cached, StoredOnly, Nowhere };

// One call on the key "k" with everything it is expected to answer and log. The value is "v" from
// the set-up and "w" in the call itself, so a reply shows which of the two it carries.
struct PathCase {
  const char* path;
  Policy policy;
  Held held;  // where the key "k" is before the call
  Op op;
  const char* reply;
  // An empty list means that the call must print nothing at all, as for an LFU get answered from
  // storage.
  std::vector<std::pair<bool, const char*>> lines;  // {is error, message}
};

TEST_F(CacheTest, ReplyAndLogLinesOfEveryPath) {
  const Policy L = Policy::LRU, F = Policy::LFU;
  const bool I = false, E = true;
  // The policies differ in their wording, so each path is listed for both. LRU logs a fetching
  // line on every get and LFU does not; a delete of a cached key answers "successfully deleted for
  // key: k" in one and "successfully deleted: k" in the other. A put of a key held only by storage
  // is worded like that of a new key.
  const std::vector<PathCase> cases = {
      {"get, key cached", L, Held::Cached, Op::Get, "v",
       {{I, "fetching value for key:k"}, {I, "Shifting node to front for key:k"}}},
      {"get, key cached", F, Held::Cached, Op::Get, "v", {{I, "Shifting node.. for key:k"}}},
      {"get, answered from storage", L, Held::StoredOnly, Op::Get, "v", {{I, "fetching value for key:k"}}},
      {"get, answered from storage", F, Held::StoredOnly, Op::Get, "v", {}},
      {"get, not found", L, Held::Nowhere, Op::Get, "key not found",
       {{I, "fetching value for key:k"}, {E, "key not found:k"}}},
      {"get, not found", F, Held::Nowhere, Op::Get, "key not found", {{E, "key not found:k"}}},
      {"put, key cached", L, Held::Cached, Op::Put, "update successfully!!:valuew",
       {{I, "Shifting node to front for key:k"}, {I, "update successfully!!:w"}}},
      {"put, key cached", F, Held::Cached, Op::Put, "update successfully!!:valuew",
       {{I, "Shifting node.. for key:k"}, {I, "update successfully!!:w"}}},
      {"put, stored only", L, Held::StoredOnly, Op::Put, "successfully addedw", {{I, "added successfully!!:valuew"}}},
      {"put, stored only", F, Held::StoredOnly, Op::Put, "successfully addedw", {{I, "added successfully!!:valuew"}}},
      {"put, new key", L, Held::Nowhere, Op::Put, "successfully addedw", {{I, "added successfully!!:valuew"}}},
      {"put, new key", F, Held::Nowhere, Op::Put, "successfully addedw", {{I, "added successfully!!:valuew"}}},
      {"del, key cached", L, Held::Cached, Op::Del, "successfully deleted for key: k",
       {{I, "successfully deleted for key:k"}}},
      {"del, key cached", F, Held::Cached, Op::Del, "successfully deleted: k", {{I, "successfully deleted for key:k"}}},
      {"del, storage only", L, Held::StoredOnly, Op::Del, "successfully deletedk",
       {{I, "successfully deleted for key:k"}}},
      {"del, storage only", F, Held::StoredOnly, Op::Del, "successfully deleted: k",
       {{I, "successfully deleted for key:k"}}},
      {"del, not found", L, Held::Nowhere, Op::Del, "key not found", {{E, "key not found:k"}}},
      {"del, not found", F, Held::Nowhere, Op::Del, "key not found", {{E, "key not found:k"}}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ", " + tagOf(c.policy));
    kvtest::ScratchDir dir;
    kvtest::WorkingDir into(dir.path());
    auto cache = makeCache(c.policy, 1);
    if (c.held != Held::Nowhere) {
      ASSERT_EQ(cache->put("k", "v"), "successfully addedv");
    }
    // At capacity 1 the second key pushes "k" out of the cache while storage keeps it, which gives
    // the StoredOnly state.
    if (c.held == Held::StoredOnly) {
      ASSERT_EQ(cache->put("other", "o"), "successfully addedo");
    }

    std::string expected;
    for (const auto& [isError, message] : c.lines) {
      // Lines are joined in table order and compared as one string, so a line too many, a missing
      // one and a swapped pair all fail.
      expected += isError ? error(tagOf(c.policy), message) : info(tagOf(c.policy), message);
    }
    std::string reply, log;
    {
      // The capture spans this one call, so the lines of the set-up puts stay out of the log that
      // is compared.
      kvtest::CaptureStdout capture;
      reply = run(*cache, c.op, "k", "w");
      log = capture.text();
    }
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(consistent(*cache));
  }
}

// ---------------------------------------------------------------------------
// Write-through seen in the files

TEST_F(CacheTest, EachChangeAppendsItsRecordAndMetadataLine) {
  // "a" lies in 7.txt and "b" in 8.txt; capacity 1 makes each insert evict.
  ASSERT_EQ(shardOf("a"), "7.txt");
  // The offsets in the table hold only while the two keys lie in separate files: sharing one, the
  // first record of "b" would not begin at byte 0.
  ASSERT_EQ(shardOf("b"), "8.txt");
  struct FileStep {
    const char* what;
    Op op;
    const char* key;
    const char* value;
    // The record is the key followed directly by the value, with nothing between them. Empty when
    // the call must leave the shard file alone, as a delete does.
    const char* shardAppend;  // appended to the key's shard file
    const char* metaAppend;   // appended to metadata.txt
  };
  // A metadata line reads key, value length, offset of the value in the shard file, and 1 if
  // deleted. After "ahello" the file is 6 bytes long, so "axy" starts at byte 6 and its value at
  // 7, giving a:2:7:0. The get that brings "a" back from storage appends "axy" once more at byte
  // 9, hence a:2:10:0. A delete repeats the last length and offset with the flag set.
  const std::vector<FileStep> steps = {
      {"insert", Op::Put, "a", "hello", "ahello", "a:5:1:0\n"},
      {"update", Op::Put, "a", "xy", "axy", "a:2:7:0\n"},
      {"hit", Op::Get, "a", "", "", ""},
      {"insert that evicts", Op::Put, "b", "zz", "bzz", "b:2:1:0\n"},
      {"get answered from storage", Op::Get, "a", "", "axy", "a:2:10:0\n"},
      {"delete of a cached key", Op::Del, "a", "", "", "a:2:10:1\n"},
      {"delete of a stored-only key", Op::Del, "b", "", "", "b:2:1:1\n"},
      {"delete of a deleted key", Op::Del, "a", "", "", ""},
      {"get of a deleted key", Op::Get, "b", "", "", ""},
  };
  for (Policy policy : {Policy::LRU, Policy::LFU}) {
    SCOPED_TRACE(tagOf(policy));
    kvtest::ScratchDir dir;
    kvtest::WorkingDir into(dir.path());
    auto cache = makeCache(policy, 1);
    // Grows along with the steps, since records are appended and earlier bytes stay as they are.
    std::map<std::string, std::string> expected;
    for (const FileStep& s : steps) {
      SCOPED_TRACE(std::string(s.what) + ": " + describeOp(s.op, s.key, s.value));
      run(*cache, s.op, s.key, s.value);
      // Empty appends are skipped because operator[] would otherwise add an entry for a file that
      // need not exist.
      if (*s.shardAppend != '\0') expected[shardOf(s.key)] += s.shardAppend;
      if (*s.metaAppend != '\0') expected["metadata.txt"] += s.metaAppend;
      // Comparing the whole directory also catches a write to the wrong shard or a stray file.
      EXPECT_EQ(regularFiles(), expected);
    }
  }
}

TEST_F(CacheTest, NewCacheAnswersFromStorageWhatAnOldOneStored) {
  // All four pairs are run, because a store written under one policy has to be readable under the
  // other.
  for (Policy writer : {Policy::LRU, Policy::LFU}) {
    for (Policy reader : {Policy::LRU, Policy::LFU}) {
      SCOPED_TRACE(std::string("written by ") + tagOf(writer) + ", read by " + tagOf(reader));
      kvtest::ScratchDir dir;
      kvtest::WorkingDir into(dir.path());
      {
        // The old cache is destroyed at the end of this block, so the answers below can come only
        // from the files.
        auto old = makeCache(writer, 2);
        old->put("a", "first");
        old->put("b", "gone");
        old->put("c", "third");
        old->put("a", "latest");
        old->del("b");
      }
      auto fresh = makeCache(reader, 2);
      // Nothing is loaded ahead: entries come in one by one as gets ask for them.
      EXPECT_EQ(fresh->size, 0);
      EXPECT_EQ(fresh->get("a"), "latest");
      EXPECT_EQ(fresh->get("b"), "key not found");
      EXPECT_EQ(fresh->get("c"), "third");
      ASSERT_TRUE(consistent(*fresh));
      // A value answered from storage is cached as well. Capacity 2 has room for both, and the
      // missing "b" took no place.
      EXPECT_EQ(fresh->cacheHashMap.count("a"), 1u);
      EXPECT_EQ(fresh->cacheHashMap.count("c"), 1u);
    }
  }
}

// The largest key and value the store takes are stored and read back whole.
TEST_F(CacheTest, LongestKeyAndValueRoundTrip) {
  const std::string key(FileService::kMaxKeyBytes, 'K');
  const std::string value(FileService::kMaxValueBytes, 'V');
  for (Policy policy : {Policy::LRU, Policy::LFU}) {
    SCOPED_TRACE(tagOf(policy));
    kvtest::ScratchDir dir;
    kvtest::WorkingDir into(dir.path());
    // Each cache here is a temporary that is gone at the end of its statement, so the second one
    // has to read the pair back from the files.
    EXPECT_EQ(makeCache(policy, 1)->put(key, value), "successfully added" + value);
    EXPECT_EQ(makeCache(policy, 1)->get(key), value);
  }
}

// ---------------------------------------------------------------------------
// Refused pairs: nothing changes, one error line

TEST_F(CacheTest, RefusedPutChangesNothing) {
  // One byte above the largest sizes that the test before this one stores and reads back, so the
  // two tests together fix the limits from both sides.
  const std::string longKey(FileService::kMaxKeyBytes + 1, 'K');
  const std::string longValue(FileService::kMaxValueBytes + 1, 'V');
  struct RefusalCase {
    const char* what;
    std::string key;
    std::string value;
    const char* reply;
  };
  // Where both halves are bad, the key is judged first: an invalid key with an overlong value
  // gives "invalid key". The explicit lengths 7 and 3 keep the bytes behind the zero byte, at
  // which a string built from the bare literal would end.
  const std::vector<RefusalCase> cases = {
      {"key of 256 bytes", longKey, "v", "key too long"},
      {"key with a colon", "bad:key", "v", "invalid key"},
      {"key with a line feed", "bad\nkey", "v", "invalid key"},
      {"key with a zero byte", std::string("bad\0key", 7), "v", "invalid key"},
      {"value of 256 bytes, new key", "newkey", longValue, "value too long"},
      {"value of 256 bytes, cached key", "c", longValue, "value too long"},
      {"value with a zero byte, new key", "newkey", std::string("x\0y", 3), "invalid value"},
      {"value with a zero byte, cached key", "c", std::string("x\0y", 3), "invalid value"},
      {"key and value too long", longKey, longValue, "key too long"},
      {"invalid key, value too long", "bad:key", longValue, "invalid key"},
  };
  for (Policy policy : {Policy::LRU, Policy::LFU}) {
    for (const RefusalCase& c : cases) {
      SCOPED_TRACE(std::string(tagOf(policy)) + ", " + c.what);
      kvtest::ScratchDir dir;
      kvtest::WorkingDir into(dir.path());
      // Full at capacity 1, so an insert would have to evict "c".
      auto cache = makeCache(policy, 1);
      ASSERT_EQ(cache->put("c", "old"), "successfully addedold");
      const std::string before = contents(*cache);
      const auto filesBefore = regularFiles();

      std::string reply, log;
      {
        kvtest::CaptureStdout capture;
        reply = cache->put(c.key, c.value);
        log = capture.text();
      }
      EXPECT_EQ(reply, c.reply);

      const std::string head = "\x1b[31mthread:" + getThreadId() + " | " + tagOf(policy) + " | ";
      const std::string tail = "\x1b[0m\n";
      // A shorter log would make the unsigned subtractions below wrap around, so the test stops
      // here and shows the log.
      ASSERT_GE(log.size(), head.size() + tail.size()) << "log: " << log;
      EXPECT_EQ(log.compare(0, head.size(), head), 0) << "log: " << log;
      EXPECT_EQ(log.compare(log.size() - tail.size(), tail.size(), tail), 0) << "log: " << log;
      const std::string message = log.substr(head.size(), log.size() - head.size() - tail.size());
      EXPECT_EQ(message.find('\n'), std::string::npos) << "one line only: " << log;
      EXPECT_NE(message.find(c.reply), std::string::npos) << message;
      // The message identifies the key by its length, which can be logged even when the key holds
      // a line feed that would split the line.
      EXPECT_NE(message.find("key of " + std::to_string(c.key.size()) + " bytes"), std::string::npos) << message;
      // A key as short as "c" could occur in the message's own words, so only longer keys are
      // searched for.
      if (c.key.size() > 3) {
        EXPECT_EQ(message.find(c.key), std::string::npos) << "the key itself is logged";
      }

      ASSERT_TRUE(consistent(*cache));
      EXPECT_EQ(contents(*cache), before);
      EXPECT_EQ(regularFiles(), filesBefore);
      // The key "c" has a record from the set-up, so only the other keys can be expected to be
      // absent. The index belongs to the store's shared state, hence the lock around the lookup.
      if (c.key != "c") {
        MutexLock lock(cache->store.mutex);
        EXPECT_FALSE(cache->store.current().index.find(c.key)) << "a refused put leaves no record";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Failed writes: the cache changes only after storage took the change

TEST_F(CacheTest, FailedWriteLeavesCacheAsItWas) {
  // The two values stop a write at different points. With the shard file broken, nothing is
  // appended anywhere; with metadata.txt broken, the record already stands in the shard file but
  // no line leads to it.
  enum class Broken { Metadata, ShardOfKey };
  struct FailCase {
    const char* what;
    Broken broken;
    Op op;
    const char* key;
    const char* reply;
    const char* storedAfter;  // what a new cache reads for the key once the files are back
    bool lruFetchLine;        // LRUCache logs "fetching value for key:" first
    // The record left in the key's shard file, named by no metadata line:
    // it was appended before metadata.txt failed, and other appends may
    // stand behind it, so it is not cut off.
    const char* unreferenced;
  };
  // Before each call: "s" stored by an earlier cache, then k1 and k2 cached
  // at capacity 2, so an insert would evict.
  const std::vector<FailCase> cases = {
      {"insert, metadata.txt a directory", Broken::Metadata, Op::Put, "k3", "write failed for key:k3",
       "key not found", false, "k3new"},
      {"insert, shard file a directory", Broken::ShardOfKey, Op::Put, "k3", "write failed for key:k3",
       "key not found", false, ""},
      {"update, metadata.txt a directory", Broken::Metadata, Op::Put, "k1", "write failed for key:k1", "v1", false,
       "k1new"},
      {"update, shard file a directory", Broken::ShardOfKey, Op::Put, "k1", "write failed for key:k1", "v1", false,
       ""},
      {"delete of a cached key, metadata.txt a directory", Broken::Metadata, Op::Del, "k1", "write failed for key:k1",
       "v1", false, ""},
      {"delete of a stored-only key, metadata.txt a directory", Broken::Metadata, Op::Del, "s",
       "write failed for key:s", "stored", false, ""},
      {"get from storage, store-again fails", Broken::Metadata, Op::Get, "s", "stored", "stored", true, "sstored"},
  };
  for (Policy policy : {Policy::LRU, Policy::LFU}) {
    for (const FailCase& c : cases) {
      SCOPED_TRACE(std::string(tagOf(policy)) + ", " + c.what + ": " + describeOp(c.op, c.key, "new"));
      kvtest::ScratchDir dir;
      kvtest::WorkingDir into(dir.path());
      // Stored through a temporary cache before the one under test is made, so that one knows "s"
      // from the files and does not hold it in memory.
      ASSERT_EQ(makeCache(Policy::LRU, 1)->put("s", "stored"), "successfully addedstored");
      auto cache = makeCache(policy, 2);
      ASSERT_EQ(cache->put("k1", "v1"), "successfully addedv1");
      ASSERT_EQ(cache->put("k2", "v2"), "successfully addedv2");
      const std::string broken = c.broken == Broken::Metadata ? std::string(kMetadataPath) : shardOf(c.key);
      replaceByDirectory(broken);
      const std::string before = contents(*cache);
      // Taken after the swap, so the file moved aside is in both snapshots and the directory in
      // neither. What remains to differ is what the call itself writes.
      auto filesAfter = regularFiles();
      // For a key whose shard file does not exist yet, operator[] starts from an empty string, so
      // the entry becomes just the record, such as "k3new".
      if (*c.unreferenced != '\0') filesAfter[shardOf(c.key)] += c.unreferenced;

      std::string reply, log;
      {
        kvtest::CaptureStdout capture;
        reply = run(*cache, c.op, c.key, "new");
        log = capture.text();
      }
      EXPECT_EQ(reply, c.reply);
      std::string expectedLog;
      if (c.lruFetchLine && policy == Policy::LRU) {
        expectedLog += info(tagOf(policy), std::string("fetching value for key:") + c.key);
      }
      // A get answers its value: a copy that could not be written again is
      // no failed write, and is not worded as one.
      expectedLog += c.op == Op::Get ? warn(tagOf(policy), std::string("value of key:") + c.key +
                                                               " answered but not cached: writing it again failed")
                                     : error(tagOf(policy), std::string("write failed for key:") + c.key);
      EXPECT_EQ(log, expectedLog);
      ASSERT_TRUE(consistent(*cache));
      // This holds for the get as well: its value is answered but takes no place in the cache, so
      // neither k1 nor k2 is evicted for it.
      EXPECT_EQ(contents(*cache), before);
      EXPECT_EQ(regularFiles(), filesAfter);

      restoreFile(broken);
      // A new cache knows only what metadata.txt names. After the failed insert "k3new" lies in
      // the shard file unnamed, so k3 is not found; after the failed delete k1 still reads v1. A
      // get that finds its key here also stores it again, so the files can be compared only before
      // this line.
      EXPECT_EQ(makeCache(Policy::LRU, 1)->get(c.key), c.storedAfter) << "what storage holds afterwards";
      // The cache's own index was left as it was: the same call now succeeds.
      std::string retry = run(*cache, c.op, c.key, "new");
      // Searching backwards from position 0 can match only at the start, which makes this a test
      // for a prefix.
      EXPECT_EQ(retry.rfind("write failed", 0), std::string::npos) << retry;
      // This answer would mean that the failed call had already dropped the key from the index,
      // for instance a delete that forgot k1 before metadata.txt took the change.
      EXPECT_NE(retry, "key not found");
      EXPECT_TRUE(consistent(*cache));
    }
  }
}

TEST(CacheReadFailure, KeyHeldByStorageButUnreadableIsNotReportedMissing) {
  // "s" is stored by an earlier cache and so held only by storage; "k1" is
  // cached and never needs its shard file.
  for (Policy policy : {Policy::LRU, Policy::LFU}) {
    // Each stand is another way for a file to be unreadable, and carries the reason that the log
    // line must give.
    for (const kvtest::StandCase& c : kvtest::everyStand()) {
      SCOPED_TRACE(std::string(tagOf(policy)) + ", shard of s is " + describe(c.stand));
      kvtest::ScratchDir dir;
      kvtest::WorkingDir into(dir.path());
      ASSERT_EQ(makeCache(Policy::LRU, 1)->put("s", "stored"), "successfully addedstored");
      auto cache = makeCache(policy, 2);
      ASSERT_EQ(cache->put("k1", "v1"), "successfully addedv1");
      const std::string shard = shardOf("s");
      // Makes sure that the file about to be replaced is not the one k1 was written to, so the
      // damage stays with "s".
      ASSERT_NE(shard, shardOf("k1"));
      // The name has to be free before the stand is made under it. The real file is kept to be put
      // back at the end of the round.
      fs::rename(shard, shard + ".aside");
      kvtest::makeStand(shard, c.stand);
      const std::string before = contents(*cache);
      // Both snapshots are taken with the stand already in place, so they show only what the get
      // changes.
      const auto filesBefore = regularFiles();

      std::string reply, log;
      {
        kvtest::CaptureStdout capture;
        reply = cache->get("s");
        log = capture.text();
      }
      EXPECT_EQ(reply, "read failed for key:s");
      std::string expectedLog;
      if (policy == Policy::LRU) expectedLog += info(tagOf(policy), "fetching value for key:s");
      // The caller is told the key alone, while the log adds the shard file and the reason for
      // whoever has to repair it.
      expectedLog += error(tagOf(policy), "read failed for key:s (" + shard + ": " + c.reason + ")");
      EXPECT_EQ(log, expectedLog);
      EXPECT_EQ(contents(*cache), before) << "the cache is left as it was";
      EXPECT_TRUE(consistent(*cache));
      // A get from storage normally appends the record again; when the read fails there is no
      // value, so neither the shard nor metadata.txt may grow.
      EXPECT_EQ(regularFiles(), filesBefore) << "nothing is written";
      EXPECT_EQ(cache->get("k1"), "v1") << "a cached key is still served";
      EXPECT_EQ(cache->get("never"), "key not found") << "a key never stored is still missing";

      fs::remove(shard);
      // Asked while the name is free, between removing the stand and putting the file back. The
      // answer must not erase "s" from the index, because the next get has to find it again.
      EXPECT_EQ(cache->get("s"), "key not found") << "a missing shard file keeps its answer";
      fs::rename(shard + ".aside", shard);
      // The value now joins k1 in the cache; at capacity 2 nothing has to be evicted for it.
      EXPECT_EQ(cache->get("s"), "stored") << "readable again";
      EXPECT_TRUE(consistent(*cache));
    }
  }
}

}  // namespace
