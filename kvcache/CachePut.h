// A change the cache hands its store (a put, a delete, a get's write-back),
// with what the cache's own part of it did: the outcome its caller counts
// the call by. Every change the cache's store commits is one of these, so
// the cache's part of a group (Store::PutCallbacks) reads it back as such.
#pragma once

#include "kvcache/CacheOutcome.h"
#include "store/PutGroup.h"

struct CachePut : PutGroup::Put {
  using PutGroup::Put::Put;

  CacheOutcome outcome;    // set by the cache's part of the group's commit
  bool wasCached = false;  // a delete: the key was cached when it was applied
};
