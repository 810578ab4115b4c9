// The doubly linked list of cache entries: every operation at each position
// that matters, with the links checked both ways after every step.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ListReplay.h"
#include "kvcache/Node.h"

namespace {

// More nodes than any test builds: a walk that gets this far has met a cycle.
constexpr int kWalkLimit = 1000;

// Checks the list's invariants: both ends null or both set, the ends' outer
// links null, a->next == b exactly when b->prev == a, the rear reached from
// the front and the front from the rear over the same nodes, and isEmpty()
// agreeing with the ends.
::testing::AssertionResult wellLinked(const List& list) {
  Node* front = list.first();
  Node* rear = list.last();
  if ((front == nullptr) != (rear == nullptr)) {
    return ::testing::AssertionFailure() << "one end null, the other not";
  }
  if (list.isEmpty() != (rear == nullptr)) return ::testing::AssertionFailure() << "isEmpty() disagrees with rear";
  if (front == nullptr) return ::testing::AssertionSuccess();
  if (front->prev != nullptr) return ::testing::AssertionFailure() << "front->prev is not null";
  if (rear->next != nullptr) return ::testing::AssertionFailure() << "rear->next is not null";

  std::vector<Node*> forward;
  for (Node* n = front; n != nullptr; n = n->next) {
    if (static_cast<int>(forward.size()) == kWalkLimit) return ::testing::AssertionFailure() << "cycle frontwards";
    if (n->next != nullptr && n->next->prev != n) {
      return ::testing::AssertionFailure() << "next->prev of '" << n->key << "' is not that node";
    }
    forward.push_back(n);
  }
  if (forward.back() != rear) return ::testing::AssertionFailure() << "walk from the front ends before the rear";

  std::vector<Node*> backward;
  for (Node* n = rear; n != nullptr; n = n->prev) {
    if (static_cast<int>(backward.size()) == kWalkLimit) return ::testing::AssertionFailure() << "cycle rearwards";
    backward.insert(backward.begin(), n);
  }
  if (backward != forward) return ::testing::AssertionFailure() << "walks front to rear and rear to front differ";
  return ::testing::AssertionSuccess();
}

// Checks the index of counts: first_of() of each run's count is the run's
// first node, and no other count is indexed (call only on a well-linked list).
::testing::AssertionResult countsIndexed(const List& list) {
  size_t runs = 0;
  for (Node* n = list.first(); n != nullptr; n = n->next) {
    if (n->prev != nullptr && n->prev->frequency == n->frequency) continue;
    ++runs;
    if (list.first_of(n->frequency) != n) {
      return ::testing::AssertionFailure() << "first_of(" << n->frequency << ") is "
                                           << (list.first_of(n->frequency) == nullptr ? std::string("null")
                                                                                      : list.first_of(n->frequency)->key)
                                           << ", not '" << n->key << "'";
    }
  }
  if (list.runs() != runs) return ::testing::AssertionFailure() << list.runs() << " counts indexed for " << runs << " runs";
  return ::testing::AssertionSuccess();
}

// The nodes front to rear (call only on a well-linked list).
std::vector<Node*> nodes(const List& list) {
  std::vector<Node*> out;
  for (Node* n = list.first(); n != nullptr && static_cast<int>(out.size()) < kWalkLimit; n = n->next) {
    out.push_back(n);
  }
  return out;
}

// "key" for a count of 1, "key/count" otherwise, front to rear, blank-separated.
std::string describe(const List& list) {
  std::string out;
  for (Node* n : nodes(list)) {
    if (!out.empty()) out += ' ';
    out += n->key;
    if (n->frequency != 1) out += "/" + std::to_string(n->frequency);
  }
  return out;
}

// Builds a list from the notation of describe() with push_rear; the nodes in
// that order are returned through `made`.
void build(List& list, const std::string& layout, std::vector<Node*>& made) {
  std::istringstream in(layout);
  std::string word;
  while (in >> word) {
    size_t slash = word.find('/');
    Node* n = list.push_rear(word.substr(0, slash), "value of " + word.substr(0, slash));
    if (slash != std::string::npos) n->frequency = std::stoi(word.substr(slash + 1));
    made.push_back(n);
  }
  list.recount();  // the counts were set here, not raised by hits
}

std::string keyOf(const Node* n) { return n == nullptr ? "null" : n->key; }

// A freshly made node: count 1, bookkeeping 0, value as given.
std::string checkNew(const Node* n, const std::string& key) {
  EXPECT_NE(n, nullptr);
  if (n == nullptr) return "null";
  EXPECT_EQ(n->key, key);
  EXPECT_EQ(n->value, "new value");
  EXPECT_EQ(n->frequency, 1);
  EXPECT_EQ(n->dirty_type, 0);
  return n->key;
}

struct ListCase {
  const char* operation;
  const char* position;
  const char* before;  // front to rear, see describe()
  // Acts on the list given the nodes of `before` in order; returns what the
  // operation answered ("" when it answers nothing).
  std::function<std::string(List&, const std::vector<Node*>&)> act;
  const char* answer;
  const char* after;
};

std::string none() { return ""; }

const std::vector<ListCase>& listCases() {
  using Nodes = const std::vector<Node*>&;
  static const std::vector<ListCase> cases = {
      {"isEmpty", "empty list", "", [](List& l, Nodes) { return l.isEmpty() ? "true" : "false"; }, "true", ""},
      {"isEmpty", "single node", "a", [](List& l, Nodes) { return l.isEmpty() ? "true" : "false"; }, "false", "a"},
      {"isEmpty", "several nodes", "a b c", [](List& l, Nodes) { return l.isEmpty() ? "true" : "false"; }, "false",
       "a b c"},

      {"last", "empty list", "", [](List& l, Nodes) { return keyOf(l.last()); }, "null", ""},
      {"last", "single node", "a", [](List& l, Nodes) { return keyOf(l.last()); }, "a", "a"},
      {"last", "several nodes", "a b c", [](List& l, Nodes) { return keyOf(l.last()); }, "c", "a b c"},

      {"push_front", "empty list", "", [](List& l, Nodes) { return checkNew(l.push_front("x", "new value"), "x"); },
       "x", "x"},
      {"push_front", "single node", "a",
       [](List& l, Nodes) { return checkNew(l.push_front("x", "new value"), "x"); }, "x", "x a"},
      {"push_front", "several nodes", "a b c",
       [](List& l, Nodes) { return checkNew(l.push_front("x", "new value"), "x"); }, "x", "x a b c"},

      {"push_rear", "empty list", "", [](List& l, Nodes) { return checkNew(l.push_rear("x", "new value"), "x"); },
       "x", "x"},
      {"push_rear", "single node", "a", [](List& l, Nodes) { return checkNew(l.push_rear("x", "new value"), "x"); },
       "x", "a x"},
      {"push_rear", "several nodes", "a b c",
       [](List& l, Nodes) { return checkNew(l.push_rear("x", "new value"), "x"); }, "x", "a b c x"},

      {"pop_push_front", "node is front", "a b c", [](List& l, Nodes n) { l.pop_push_front(n[0]); return none(); },
       "", "a b c"},
      {"pop_push_front", "node is rear", "a b c", [](List& l, Nodes n) { l.pop_push_front(n[2]); return none(); },
       "", "c a b"},
      {"pop_push_front", "node in the middle", "a b c",
       [](List& l, Nodes n) { l.pop_push_front(n[1]); return none(); }, "", "b a c"},
      {"pop_push_front", "rear of two", "a b", [](List& l, Nodes n) { l.pop_push_front(n[1]); return none(); }, "",
       "b a"},
      {"pop_push_front", "single node", "a", [](List& l, Nodes n) { l.pop_push_front(n[0]); return none(); }, "",
       "a"},

      {"remove_last", "empty list", "", [](List& l, Nodes) { l.remove_last(); return none(); }, "", ""},
      {"remove_last", "node is rear", "a b c", [](List& l, Nodes) { l.remove_last(); return none(); }, "", "a b"},
      {"remove_last", "single node", "a", [](List& l, Nodes) { l.remove_last(); return none(); }, "", ""},

      {"remove", "node is front", "a b c", [](List& l, Nodes n) { l.remove(n[0]); return none(); }, "", "b c"},
      {"remove", "node is rear", "a b c", [](List& l, Nodes n) { l.remove(n[2]); return none(); }, "", "a b"},
      {"remove", "node in the middle", "a b c", [](List& l, Nodes n) { l.remove(n[1]); return none(); }, "", "a c"},
      {"remove", "single node", "a", [](List& l, Nodes n) { l.remove(n[0]); return none(); }, "", ""},

      {"shift", "node is front", "a/5 b/3 c", [](List& l, Nodes n) { n[0]->frequency = 6; l.shift(n[0]); return none(); },
       "", "a/6 b/3 c"},
      {"shift", "node is rear, count equal to its neighbour's", "a/3 b/2 c",
       [](List& l, Nodes n) { n[2]->frequency = 2; l.shift(n[2]); return none(); }, "", "a/3 b/2 c/2"},
      {"shift", "node is rear, passes one", "a/3 b/2 c/2",
       [](List& l, Nodes n) { n[2]->frequency = 3; l.shift(n[2]); return none(); }, "", "a/3 c/3 b/2"},
      {"shift", "node is rear, passes all", "a/3 b/3 c/3",
       [](List& l, Nodes n) { n[2]->frequency = 4; l.shift(n[2]); return none(); }, "", "c/4 a/3 b/3"},
      {"shift", "node in the middle, passes front", "a b c",
       [](List& l, Nodes n) { n[1]->frequency = 2; l.shift(n[1]); return none(); }, "", "b/2 a c"},
      {"shift", "single node", "a", [](List& l, Nodes n) { n[0]->frequency = 2; l.shift(n[0]); return none(); }, "",
       "a/2"},
  };
  return cases;
}

TEST(ListTest, EveryOperationAtEveryPosition) {
  for (const ListCase& c : listCases()) {
    SCOPED_TRACE(std::string(c.operation) + ", " + c.position + ", list before: \"" + c.before + "\"");
    List list;
    std::vector<Node*> made;
    build(list, c.before, made);
    ASSERT_TRUE(wellLinked(list)) << "after building";
    ASSERT_EQ(describe(list), c.before);
    std::map<std::string, Node*> byKey;
    for (Node* n : made) byKey[n->key] = n;

    EXPECT_EQ(c.act(list, made), c.answer);

    ASSERT_TRUE(wellLinked(list)) << "after " << c.operation;
    EXPECT_TRUE(countsIndexed(list)) << "after " << c.operation;
    EXPECT_EQ(describe(list), c.after);
    // Moving relinks the same objects; a key that stays keeps its node.
    for (Node* n : nodes(list)) {
      auto it = byKey.find(n->key);
      if (it != byKey.end()) {
        EXPECT_EQ(n, it->second) << "node of '" << n->key << "' was replaced";
      }
    }
    if (!list.isEmpty() && list.first() == list.last()) {
      EXPECT_EQ(nodes(list).size(), 1u);
    }
  }
}

// A run of steps on one list: the ends stay right through removals down to
// empty and a refill afterwards.
TEST(ListTest, EndsStayRightThroughMixedSteps) {
  List list;
  std::vector<Node*> made;
  build(list, "a b c d", made);
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* after;
  };
  const std::vector<Step> steps = {
      {"pop_push_front(d)", [&] { list.pop_push_front(made[3]); }, "d a b c"},
      {"remove(d), the front", [&] { list.remove(made[3]); }, "a b c"},
      {"remove_last()", [&] { list.remove_last(); }, "a b"},
      {"pop_push_front(b)", [&] { list.pop_push_front(made[1]); }, "b a"},
      {"remove(a), the rear", [&] { list.remove(made[0]); }, "b"},
      {"push_rear(e)", [&] { made.push_back(list.push_rear("e", "")); }, "b e"},
      {"remove(b), the front", [&] { list.remove(made[1]); }, "e"},
      {"remove_last()", [&] { list.remove_last(); }, ""},
      {"remove_last() on empty", [&] { list.remove_last(); }, ""},
      {"push_front(f)", [&] { list.push_front("f", ""); }, "f"},
      {"push_front(g)", [&] { list.push_front("g", ""); }, "g f"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    ASSERT_TRUE(wellLinked(list));
    EXPECT_TRUE(countsIndexed(list));
    EXPECT_EQ(describe(list), s.after);
  }
}

// shift passes strictly lower counts only and stops behind the first equal
// or higher one.
TEST(ListTest, ShiftStopsBehindFirstEqualOrHigherCount) {
  struct ShiftCase {
    const char* before;
    size_t node;       // index front to rear of the node raised
    int32_t raisedTo;  // its count once the caller raised it
    const char* after;
  };
  const std::vector<ShiftCase> cases = {
      {"a/5 b/3 c/2 d/2", 3, 3, "a/5 b/3 d/3 c/2"},
      {"a/4 b/2 c", 1, 3, "a/4 b/3 c"},
      {"a b", 1, 2, "b/2 a"},
  };
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(std::string("counts ") + c.before + ", node " + std::to_string(c.node) + " raised to " +
                 std::to_string(c.raisedTo));
    List list;
    std::vector<Node*> made;
    build(list, c.before, made);
    Node* moved = made[c.node];
    moved->frequency = c.raisedTo;
    list.shift(moved);
    ASSERT_TRUE(wellLinked(list));
    EXPECT_TRUE(countsIndexed(list));
    EXPECT_EQ(describe(list), c.after);
    EXPECT_EQ(moved->frequency, c.raisedTo) << "shift must not change the count";
  }
}

// A hit as the least-frequently-used policy makes it: the count rises by one
// unless it is at its largest value, then shift.
void hit(List& list, Node* node) {
  if (node->frequency < std::numeric_limits<int32_t>::max()) ++node->frequency;
  list.shift(node);
}

// The index of counts where it changes hands: the first node of a count
// removed, remove_last of the first of its count, shift of the first node of
// its count, and counts at their largest value. Several cases take a second
// step that finds its place through the index the first step left.
TEST(ListTest, IndexOfCountsAtTheEdges) {
  using Nodes = const std::vector<Node*>&;
  const std::string top = std::to_string(std::numeric_limits<int32_t>::max());
  const std::string below = std::to_string(std::numeric_limits<int32_t>::max() - 1);
  struct IndexCase {
    const char* what;
    std::string before;  // front to rear, see describe()
    std::function<void(List&, Nodes)> act;
    std::string after;
  };
  const std::vector<IndexCase> cases = {
      {"remove of the first of a count, others follow", "a/3 b/2 c/2 d/2",
       [](List& l, Nodes n) { l.remove(n[1]); }, "a/3 c/2 d/2"},
      {"remove of the first of a count, then a hit behind it", "a/3 b/2 c/2 d/2",
       [](List& l, Nodes n) { l.remove(n[1]); hit(l, n[3]); }, "a/3 d/3 c/2"},
      {"remove of the only node of a count", "a/3 b/2 c", [](List& l, Nodes n) { l.remove(n[1]); }, "a/3 c"},
      {"remove of the front, first of a count with others", "a/2 b/2 c",
       [](List& l, Nodes n) { l.remove(n[0]); hit(l, n[1]); }, "b/3 c"},
      {"remove of the front, alone at its count", "a/3 b/2 c/2",
       [](List& l, Nodes n) { l.remove(n[0]); hit(l, n[2]); }, "c/3 b/2"},
      {"remove of the last of a count", "a/2 b/2 c", [](List& l, Nodes n) { l.remove(n[1]); hit(l, n[2]); },
       "a/2 c/2"},
      {"remove_last of the first and only node of its count", "a/3 b/2 c",
       [](List& l, Nodes n) { l.remove_last(); hit(l, n[1]); }, "a/3 b/3"},
      {"remove_last of the last of a count", "a/2 b c", [](List& l, Nodes n) { l.remove_last(); hit(l, n[1]); },
       "a/2 b/2"},
      {"remove_last of the only node", "a/5", [](List& l, Nodes) { l.remove_last(); }, ""},
      {"shift of the first of its count, no node at the count above", "a/4 b/2 c/2",
       [](List& l, Nodes n) { hit(l, n[1]); hit(l, n[2]); }, "a/4 b/3 c/3"},
      {"shift of the first of its count, joining the count in front", "a/3 b/2 c/2",
       [](List& l, Nodes n) { hit(l, n[1]); hit(l, n[2]); }, "a/3 b/3 c/3"},
      {"shift of the first and only node of its count", "a/3 b/2 c",
       [](List& l, Nodes n) { hit(l, n[1]); hit(l, n[2]); }, "a/3 b/3 c/2"},
      {"shift of the front, first of its count", "a/2 b/2", [](List& l, Nodes n) { hit(l, n[0]); hit(l, n[1]); },
       "a/3 b/3"},
      {"shift of the last of a count past the first", "a/2 b/2 c/2 d",
       [](List& l, Nodes n) { hit(l, n[2]); hit(l, n[1]); }, "c/3 b/3 a/2 d"},
      {"shift from the middle of a count", "a/4 b/2 c/2 d/2",
       [](List& l, Nodes n) { hit(l, n[2]); hit(l, n[3]); }, "a/4 c/3 d/3 b/2"},
      {"shift of the rear, the only node of count 1", "a/2 b", [](List& l, Nodes n) { hit(l, n[1]); }, "a/2 b/2"},
      {"push_rear behind higher counts", "a/2", [](List& l, Nodes) { hit(l, l.push_rear("x", "")); }, "a/2 x/2"},
      {"hit at the largest count, first of it", "a/" + top + " b/" + top + " c",
       [](List& l, Nodes n) { hit(l, n[0]); }, "a/" + top + " b/" + top + " c"},
      {"hit at the largest count, behind another of it", "a/" + top + " b/" + top + " c",
       [](List& l, Nodes n) { hit(l, n[1]); }, "a/" + top + " b/" + top + " c"},
      {"raise to the largest count past others of the count below", "a/" + top + " b/" + below + " c/" + below,
       [](List& l, Nodes n) { hit(l, n[2]); }, "a/" + top + " c/" + top + " b/" + below},
      {"raise to the largest count, first of the count below", "a/" + top + " b/" + below + " c/" + below,
       [](List& l, Nodes n) { hit(l, n[1]); hit(l, n[2]); }, "a/" + top + " b/" + top + " c/" + top},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", list before: \"" + c.before + "\"");
    List list;
    std::vector<Node*> made;
    build(list, c.before, made);
    ASSERT_TRUE(countsIndexed(list)) << "after building";
    c.act(list, made);
    ASSERT_TRUE(wellLinked(list));
    EXPECT_TRUE(countsIndexed(list));
    EXPECT_EQ(describe(list), c.after);
  }
}

// Random runs of operations give the list the very order of the plain walk
// that passes one lower count at a time (the list's fuzzer does the same
// for longer).
TEST(ListTest, SameOrderAsThePlainWalk) {
  std::mt19937 gen(20261222);
  for (int run = 0; run < 3000; ++run) {
    std::vector<uint8_t> bytes(1 + gen() % 200);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
    const std::string wrong = kvlist::replay(bytes.data(), bytes.size());
    if (!wrong.empty()) {
      std::string hex;
      for (uint8_t b : bytes) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
      FAIL() << "run " << run << ", input " << hex << ":\n" << wrong;
    }
  }
}

}  // namespace
