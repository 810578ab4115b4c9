// A put whose caller does not wait for it to be committed: the cache queues
// it for its group and returns, and the thread that commits the group
// answers it (Cache::startPut). With SYNC always a group's commit waits for
// the disk; a worker that waited with its put would hold one put per worker
// in each group, where detached puts let a group take every put in flight.
#pragma once

#include <string>

#include "kvcache/CacheOutcome.h"
#include "kvcache/CachePut.h"
#include "store/PutGroup.h"

class Cache;

// Owned by its maker (a call's handler) from before startPut until its
// answer has been given; not copyable. Touched by the cache and the
// committing thread only between the two.
class PendingPut : private PutGroup::Detached {
 public:
  // Told the put's reply and outcome, exactly once, by the thread that
  // answered it; the PendingPut may be gone once it returns. What it throws
  // is its own: the put is not answered again.
  using Answer = void (*)(void* context, std::string reply, const CacheOutcome& outcome);

  PendingPut(const std::string& key, const std::string& value, Answer answer, void* context);
  PendingPut(const PendingPut&) = delete;
  PendingPut& operator=(const PendingPut&) = delete;

 private:
  friend class Cache;
  void done(PutGroup::Put& put) noexcept override;

  // The log prefix of the thread that started the put, a copy: that
  // thread's own may be gone by the time the group's lines are written.
  const std::string logPrefix_;
  CachePut put_;
  Answer answer_;
  void* context_;
  Cache* cache_ = nullptr;  // set by startPut
};
