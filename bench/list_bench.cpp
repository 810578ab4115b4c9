// Cost of the node list's operations, and of shift over long runs of equal
// counts, where one raised count passes the whole list.
//
// Operations that grow or shrink the list run in batches of kBatch nodes; the
// list is refilled or emptied with the timer paused between batches, so memory
// stays bounded however many iterations the library asks for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvcache/Node.h"

namespace {

constexpr size_t kBatch = 10000;

// Keys and values of 8 bytes: short enough to stay inside the strings, so the
// node allocation is the only one an insert makes.
std::vector<std::string> makeTexts(char prefix, size_t count) {
  std::vector<std::string> texts;
  texts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string text = std::to_string(i);
    texts.push_back(prefix + std::string(7 - std::min<size_t>(7, text.size()), '0') + text);
  }
  return texts;
}

const std::vector<std::string>& keys() {
  static const std::vector<std::string> texts = makeTexts('k', kBatch);
  return texts;
}

const std::vector<std::string>& values() {
  static const std::vector<std::string> texts = makeTexts('v', kBatch);
  return texts;
}

// A list of `count` nodes made with push_rear, front to rear in the order of
// their allocation; their pointers in `nodes`, in the same order.
std::unique_ptr<List> fillRear(size_t count, std::vector<Node*>* nodes = nullptr) {
  auto list = std::make_unique<List>();
  if (nodes != nullptr) nodes->clear();
  for (size_t i = 0; i < count; ++i) {
    Node* node = list->push_rear(keys()[i % kBatch], values()[i % kBatch]);
    if (nodes != nullptr) nodes->push_back(node);
  }
  return list;
}

// Relinks the nodes of `list` into a random order, so that walking the list
// jumps about in memory the way it does after a long run of cache traffic.
void scramble(List& list, const std::vector<Node*>& nodes) {
  std::vector<Node*> order = nodes;
  std::shuffle(order.begin(), order.end(), std::mt19937(12345));
  for (Node* node : order) list.pop_push_front(node);
}

// A new node at one end, in batches of kBatch on a fresh list.
template <Node* (List::*push)(std::string, std::string)>
void BM_push(benchmark::State& state) {
  auto list = std::make_unique<List>();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(((*list).*push)(keys()[i], values()[i]));
    if (++i == kBatch) {
      state.PauseTiming();
      list = std::make_unique<List>();
      i = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_push<&List::push_front>)->Name("BM_push_front");
BENCHMARK(BM_push<&List::push_rear>)->Name("BM_push_rear");

// The least-recently-used hit: the node moves to the front. Arg 0 moves the
// rear each time (the list rotates, neighbours stay close in memory); arg 1
// moves a node picked at random from a scrambled list.
void BM_pop_push_front(benchmark::State& state) {
  const size_t count = 10000;
  const bool random = state.range(0) != 0;
  std::vector<Node*> nodes;
  auto list = fillRear(count, &nodes);
  std::vector<Node*> picks;
  if (random) {
    scramble(*list, nodes);
    std::mt19937 gen(7);
    std::uniform_int_distribution<size_t> pick(0, count - 1);
    for (size_t i = 0; i < 4096; ++i) picks.push_back(nodes[pick(gen)]);
  }
  size_t i = 0;
  for (auto _ : state) {
    Node* node = random ? picks[i++ & 4095] : list->last();
    list->pop_push_front(node);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(random ? "random node of 10000, scrambled" : "rear of 10000");
}
BENCHMARK(BM_pop_push_front)->Arg(0)->Arg(1);

void BM_remove_last(benchmark::State& state) {
  auto list = fillRear(kBatch);
  size_t left = kBatch;
  for (auto _ : state) {
    list->remove_last();
    if (--left == 0) {
      state.PauseTiming();
      list = fillRear(kBatch);
      left = kBatch;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_remove_last);

// Removes the nodes of a scrambled list in a random order: each removal
// touches a node and its two neighbours, far apart in memory.
void BM_remove(benchmark::State& state) {
  std::vector<Node*> nodes;
  std::mt19937 gen(99);
  std::unique_ptr<List> list;
  std::vector<Node*> order;
  auto refill = [&] {
    list = fillRear(kBatch, &nodes);
    scramble(*list, nodes);
    order = nodes;
    std::shuffle(order.begin(), order.end(), gen);
  };
  refill();
  size_t i = 0;
  for (auto _ : state) {
    list->remove(order[i]);
    if (++i == kBatch) {
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_remove);

// A hit as the least-frequently-used policy makes it: the count rises by one
// unless it is at its largest value, then shift.
void hit(List& list, Node* node) {
  if (node->frequency < std::numeric_limits<int32_t>::max()) ++node->frequency;
  list.shift(node);
}

// The longest move: `count` nodes at one count, the rear raised each time. It
// passes every node of its old count, all the others at the start of a round
// and none at its end, when all stand at the next count and the next round
// begins. Arg 1 scrambles the list first.
void BM_shift_rear(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const bool scrambled = state.range(1) != 0;
  std::vector<Node*> nodes;
  auto list = fillRear(count, &nodes);
  if (scrambled) scramble(*list, nodes);
  for (auto _ : state) hit(*list, list->last());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(scrambled ? "scrambled" : "in allocation order");
}
BENCHMARK(BM_shift_rear)->ArgsProduct({{100, 1000, 10000}, {0, 1}});

// The shortest move: the front raised each time passes nobody; its count
// leaves the others behind, so the index drops one count and takes another.
void BM_shift_front(benchmark::State& state) {
  auto list = fillRear(10000);
  for (auto _ : state) hit(*list, list->first());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_shift_front);

}  // namespace

BENCHMARK_MAIN();
