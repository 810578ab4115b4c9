/*
 * Each constructor only picks the replacement policy that the shared base runs on.
 */
#include "kvcache/LRUCache.h"

#include <utility>

#include "kvcache/ReplacementPolicy.h"

// The base keeps the policy by reference, so it must outlive the cache.
LRUCache::LRUCache(int32_t capacity, std::shared_ptr<StoreVersion> version)
    : Cache(capacity, leastRecentlyUsed(), std::move(version)) {}

LFUCache::LFUCache(int32_t capacity, std::shared_ptr<StoreVersion> version)
    : Cache(capacity, leastFrequentlyUsed(), std::move(version)) {}
