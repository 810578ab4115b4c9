// The two replacement policies of the cache, least recently used and least
// frequently used: where a new entry goes in the list, what a hit does to
// an entry's place, and the texts by which their replies and log lines
// differ. Called by the cache with the store's lock held; they keep no
// state of their own.
#pragma once

#include <string>

#include "kvcache/Node.h"

// The texts by which a policy's replies and log lines differ.
struct CacheTexts {
  const char* tag;            // log tag, the class name
  const char* fetching;       // logged first on every get, or null for none
  const char* hit;            // logged when get or put finds the key cached
  const char* deletedCached;  // reply prefix to a del of a cached key
  const char* deletedStored;  // reply prefix to a del of a key held only by storage
};

class ReplacementPolicy {
 public:
  virtual ~ReplacementPolicy() = default;
  virtual const CacheTexts& texts() const = 0;
  // A hit: refresh the node's standing in the policy's order.
  virtual void touch(List& list, Node* node) const = 0;
  // Links a new node in where the policy inserts.
  virtual Node* place(List& list, const std::string& key, const std::string& value) const = 0;
};

// Most recently used at the front: a hit goes straight there, and so does a
// new entry.
const ReplacementPolicy& leastRecentlyUsed();
// Highest count at the front: a hit raises the count and moves the entry
// frontwards past lower counts only; a new entry starts at count 1 at the rear.
const ReplacementPolicy& leastFrequentlyUsed();
