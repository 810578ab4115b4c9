// Replays a run of list operations taken from bytes on a List and, side by
// side, on a plain model of it whose raised counts are re-sorted by walking
// frontwards one entry at a time. After every step the two must hold the same
// keys with the same counts in the same order, and the list must be linked
// both ways with its index of counts right. Shared by the list's fuzzer and
// its unit test.
//
// Input: byte 0 picks the set of operations: counts that vary (the
// least-frequently-used policy's push_rear, a hit's raise and shift, remove,
// remove_last, and a lift of every count close to the largest value followed
// by recount) or counts that stay 1 (the least-recently-used policy's
// push_front and pop_push_front, with push_rear, remove and remove_last).
// Then one byte per step: the operation, and for the operations on one node,
// which node, counted from the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kvcache/Node.h"

namespace kvlist {

constexpr int32_t kTop = std::numeric_limits<int32_t>::max();

struct Entry {
  std::string key;
  int32_t count;
};

// The order as the list must have it, kept the plain way: entries front to
// rear, a raised count walked frontwards past every strictly lower count.
class WalkModel {
 public:
  std::vector<Entry> entries;

  void pushFront(const std::string& key) { entries.insert(entries.begin(), Entry{key, 1}); }
  void pushRear(const std::string& key) { entries.push_back(Entry{key, 1}); }
  void popPushFront(size_t i) {
    Entry e = entries[i];
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    entries.insert(entries.begin(), e);
  }
  void remove(size_t i) { entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i)); }
  // A hit: the count rises by one unless it is at its largest value, then the walk.
  void hit(size_t i) {
    Entry e = entries[i];
    if (e.count < kTop) ++e.count;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    size_t place = i;
    while (place > 0 && e.count > entries[place - 1].count) --place;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(place), e);
  }
};

// "key/count ..." front to rear.
inline std::string describe(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) out += (out.empty() ? "" : " ") + e.key + "/" + std::to_string(e.count);
  return out;
}

// The same for the list; the walk stops after `limit` nodes, so a cycle ends.
inline std::string describe(const List& list, size_t limit) {
  std::vector<Entry> entries;
  for (const Node* n = list.first(); n != nullptr && entries.size() <= limit; n = n->next) {
    entries.push_back(Entry{n->key, n->frequency});
  }
  return describe(entries);
}

// What is wrong with `list` against `model`, or "" when nothing is.
inline std::string mismatch(const List& list, const WalkModel& model) {
  const std::string want = describe(model.entries);
  const std::string got = describe(list, model.entries.size());
  if (got != want) return "order " + got + ", the walk gives " + want;
  const Node* previous = nullptr;
  size_t runs = 0;
  for (const Node* n = list.first(); n != nullptr; n = n->next) {
    if (n->prev != previous) return "wrong prev link at " + n->key;
    if (previous == nullptr || previous->frequency != n->frequency) {
      ++runs;
      if (list.first_of(n->frequency) != n) return "first_of(" + std::to_string(n->frequency) + ") is not " + n->key;
    }
    previous = n;
  }
  if (list.last() != previous) return "last() is not the rear node";
  if (list.isEmpty() != (previous == nullptr)) return "isEmpty() disagrees with the nodes";
  if (list.runs() != runs) {
    return std::to_string(list.runs()) + " counts indexed for " + std::to_string(runs) + " runs";
  }
  return "";
}

// Runs the operations of `data` (see the top of this file); "" when the list
// and the model agreed after every step, else what differed and the steps.
inline std::string replay(const uint8_t* data, size_t size, size_t maxSteps = 200, size_t maxNodes = 48) {
  if (size == 0) return "";
  const bool counts = (data[0] & 1) == 0;
  List list;
  WalkModel model;
  size_t made = 0;
  std::string steps = counts ? "counts that vary\n" : "counts that stay 1\n";
  auto nodeAt = [&list](size_t i) {
    Node* n = list.first();
    while (i-- > 0) n = n->next;
    return n;
  };
  for (size_t pos = 1; pos < size && pos <= maxSteps; ++pos) {
    const uint8_t byte = data[pos];
    const size_t length = model.entries.size();
    const size_t which = length == 0 ? 0 : (byte >> 3) % length;
    const std::string key = "n" + std::to_string(made);
    std::string step;
    switch (byte & 7) {
      case 0:
      case 1:
        if (length >= maxNodes) continue;
        if (counts || (byte & 1) == 0) {
          list.push_rear(key, "");
          model.pushRear(key);
          step = "push_rear(" + key + ")";
        } else {
          list.push_front(key, "");
          model.pushFront(key);
          step = "push_front(" + key + ")";
        }
        ++made;
        break;
      case 2:
      case 3:
      case 4: {
        if (length == 0) continue;
        Node* node = nodeAt(which);
        if (counts) {
          step = "hit(" + node->key + ")";
          if (node->frequency < kTop) ++node->frequency;
          list.shift(node);
          model.hit(which);
        } else {
          step = "pop_push_front(" + node->key + ")";
          list.pop_push_front(node);
          model.popPushFront(which);
        }
        break;
      }
      case 5:
        if (length == 0) continue;
        step = "remove(" + nodeAt(which)->key + ")";
        list.remove(nodeAt(which));
        model.remove(which);
        break;
      case 6:
        step = "remove_last()";
        list.remove_last();
        if (length > 0) model.remove(length - 1);
        break;
      case 7: {
        if (!counts || length == 0) continue;
        // Every count raised by the same amount, so that the front's stands a
        // few below the largest value: the order stays, and hits meet the top.
        const int32_t front = model.entries.front().count;
        const int32_t target = kTop - static_cast<int32_t>((byte >> 3) % 4);
        if (front >= target) continue;
        const int32_t lift = target - front;
        for (Node* n = list.first(); n != nullptr; n = n->next) n->frequency += lift;
        for (Entry& e : model.entries) e.count += lift;
        list.recount();
        step = "lift every count by " + std::to_string(lift) + ", recount()";
        break;
      }
    }
    steps += step + "\n";
    const std::string wrong = mismatch(list, model);
    if (!wrong.empty()) return wrong + "\nafter the steps:\n" + steps;
  }
  return "";
}

}  // namespace kvlist
