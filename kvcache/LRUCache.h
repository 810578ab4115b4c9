// The cache's two replacement policies as classes of their own: least
// recently used (LRUCache) and least frequently used (LFUCache), each the one
// implementation (Cache) over its policy (ReplacementPolicy). Including this
// header gives all three classes.
#pragma once

#include <cstdint>
#include <memory>

#include "kvcache/Cache.h"

class LRUCache : public Cache {
 public:
  // `version`, when given, as for Cache.
  explicit LRUCache(int32_t capacity, std::shared_ptr<StoreVersion> version = nullptr);
};

class LFUCache : public Cache {
 public:
  // `version`, when given, as for Cache.
  explicit LFUCache(int32_t capacity, std::shared_ptr<StoreVersion> version = nullptr);
};
