// The doubly linked list of cache entries: every operation at each position
// that matters, with the links checked both ways after every step.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
      {"shift", "node is rear, passes one", "a/3 b/2 c",
       [](List& l, Nodes n) { n[2]->frequency = 3; l.shift(n[2]); return none(); }, "", "a/3 c/3 b/2"},
      {"shift", "node is rear, passes all", "a/3 b/2 c",
       [](List& l, Nodes n) { n[2]->frequency = 4; l.shift(n[2]); return none(); }, "", "c/4 a/3 b/2"},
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
    EXPECT_EQ(describe(list), c.after);
    EXPECT_EQ(moved->frequency, c.raisedTo) << "shift must not change the count";
  }
}

}  // namespace
