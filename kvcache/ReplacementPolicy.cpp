/*
 * Supplies the two orderings as shared objects without state, which work only through the List
 * they are given and leave its counts in falling order from front to rear.
 */
#include "kvcache/ReplacementPolicy.h"

#include <cstdint>
#include <limits>

namespace {

const CacheTexts kLruTexts{"LRUCache", "fetching value for key:", "Shifting node to front for key:",
                           "successfully deleted for key: ", "successfully deleted"};
const CacheTexts kLfuTexts{"LFUCache", nullptr, "Shifting node.. for key:", "successfully deleted: ",
                           "successfully deleted: "};

class LeastRecentlyUsed : public ReplacementPolicy {
 public:
  const CacheTexts& texts() const override { return kLruTexts; }
  void touch(List& list, Node* node) const override { list.pop_push_front(node); }
  Node* place(List& list, const std::string& key, const std::string& value) const override {
    return list.push_front(key, value);
  }
};

class LeastFrequentlyUsed : public ReplacementPolicy {
 public:
  const CacheTexts& texts() const override { return kLfuTexts; }
  // A count at its largest value stays there: raising it would overflow,
  // and a wrapped count would stand out of order.
  void touch(List& list, Node* node) const override {
    if (node->frequency < std::numeric_limits<int32_t>::max()) ++node->frequency;
    // With counts 3, 2, 2, a hit on the last node raises it to 3 and shift puts it second, behind
    // the node already at 3.
    list.shift(node);
  }
  Node* place(List& list, const std::string& key, const std::string& value) const override {
    // Count 1 is the lowest, so only the rear keeps the order that shift relies on.
    return list.push_rear(key, value);
  }
};

}  // namespace

const ReplacementPolicy& leastRecentlyUsed() {
  // Built once, on the first call, so references to it outlive that call.
  static const LeastRecentlyUsed policy;
  return policy;
}

const ReplacementPolicy& leastFrequentlyUsed() {
  static const LeastFrequentlyUsed policy;
  return policy;
}
