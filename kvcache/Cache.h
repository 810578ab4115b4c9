// The bounded write-through cache in front of the store: one implementation
// over a replacement policy (ReplacementPolicy), made by its two policies'
// classes, LRUCache and LFUCache (LRUCache.h).
//
// The cache does no file work of its own: the store behind it (Store) owns
// the lock, the files and the index, and calls the cache's part of each put
// under that lock (Store::PutCallbacks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/ThreadSafety.h"
#include "kvcache/CacheOutcome.h"
#include "kvcache/CachePut.h"
#include "kvcache/Node.h"
#include "kvcache/PendingPut.h"
#include "kvcache/ReplacementPolicy.h"
#include "store/Store.h"
#include "store/index/KeyHash.h"

// The cache's map from key to node, under the store's per-process keyed
// hash: keys a caller chose to share one std::hash would make every call
// walk one bucket.
using CacheMap = std::unordered_map<std::string, Node*, KeyHasher>;

// Invariants between operations, all guarded by the store's lock: the keys
// of cacheHashMap are exactly the keys of the nodes in list, each once, and
// each maps to its node; size is the number of those nodes and never
// exceeds capacity. Every cached entry is also held by the store's current
// version: a change reaches the list and the map in the same hold of the
// lock in which the store commits it.
//
// A cache owns its list (and through it the nodes) and its store.
class Cache : private Store::PutCallbacks {
 public:
  // The store behind the cache; its lock guards everything below.
  Store store;
  int32_t size KV_GUARDED_BY(store.mutex);
  const int32_t capacity;
  std::unique_ptr<List> list KV_GUARDED_BY(store.mutex);
  CacheMap cacheHashMap KV_GUARDED_BY(store.mutex);  // does not own the nodes

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() override;

  // The key's value (cached or from storage), "key not found", or
  // "read failed for key:" + key when storage holds the key but could not
  // read its value (the cache is then unchanged).
  std::string get(const std::string& key) KV_EXCLUDES(store.mutex);
  // Stores the value; a confirmation, the store's refusal, or
  // "write failed for key:" + key when storage could not take it.
  std::string put(const std::string& key, const std::string& value) KV_EXCLUDES(store.mutex);
  // put() for a caller that does not wait (PendingPut): the reply at once
  // when there is one to give now (a refusal, a record that could not be
  // appended), else nullopt, and the reply and outcome are told to
  // `pending` by the thread that commits its group (which may be this one,
  // before this returns). `pending` must not be touched after a nullopt.
  std::optional<std::string> startPut(PendingPut& pending) KV_EXCLUDES(store.mutex);
  // Whether the server starts puts detached: when a group's commit waits
  // for the disk (SYNC always), and when the server has one worker (which
  // would otherwise commit every put alone), so that a group takes every
  // put in flight.
  static bool detachesPuts();
  // Set once at start, before any worker serves: the server has one worker.
  static void serveWithOneWorker(bool one);
  // Whether the only worker leads its detached puts' groups itself, once
  // its completion queue has no call ready (commitQueuedPuts()), rather
  // than handing them to a writer thread: with one worker and no disk sync
  // in a group, a thread switch costs more than the group's write. Under
  // SYNC always the writer threads lead, so that calls keep being taken
  // during a sync.
  static bool workerLeadsPuts();
  // How many detached puts this thread queued and has not had committed.
  static size_t queuedPuts();
  // Commits the puts this thread queued (workerLeadsPuts()), answering
  // them; returns once they are answered.
  void commitQueuedPuts() KV_EXCLUDES(store.mutex);

  // Deletes the key; a confirmation, "key not found", or
  // "write failed for key:" + key when storage could not record it.
  std::string del(const std::string& key) KV_EXCLUDES(store.mutex);

  // What the last get, put or del that this thread ran did, on any cache:
  // for the caller to read once the operation has returned, so that it can
  // count the call without holding, or parsing, anything of the cache's.
  static const CacheOutcome& lastOutcome();

  // A copy of the store's totals, taken under the lock.
  StoreStats storeStats() KV_EXCLUDES(store.mutex) { return store.stats(); }

 protected:
  // Capacity must be at least 1; the server refuses anything less at start.
  // `version` is a version whose index its maker has loaded; without one
  // the cache serves the working directory and loads its metadata.txt.
  Cache(int32_t capacity, const ReplacementPolicy& policy, std::shared_ptr<StoreVersion> version);

 private:
  std::string serveGet(const std::string& key) KV_EXCLUDES(store.mutex);
  std::string servePut(const std::string& key, const std::string& value) KV_EXCLUDES(store.mutex);
  std::string serveDel(const std::string& key) KV_EXCLUDES(store.mutex);
  // The answer of a put that cannot be stored: `refusal` logged, as the
  // reply.
  std::string refused(const std::string& key, const std::string& value, std::string refusal)
      KV_EXCLUDES(store.mutex);
  // Tells a detached put its reply, once its group was committed or failed.
  friend class PendingPut;
  void answerDetached(PendingPut& pending) noexcept KV_EXCLUDES(store.mutex);

  // Store::PutCallbacks: the cache's part of each change of a group.
  bool holds(const std::string& key) override KV_REQUIRES(store.mutex);
  void prepare(PutGroup::Put& put, std::string& log) override KV_REQUIRES(store.mutex);
  void committed(PutGroup::Put& put, std::string& log) noexcept override KV_REQUIRES(store.mutex);
  // committed() for a put, a delete and a write-back.
  void committedPut(CachePut& put, std::string& log) noexcept KV_REQUIRES(store.mutex);
  void committedDelete(CachePut& del) noexcept KV_REQUIRES(store.mutex);
  void committedWriteBack(CachePut& copy) noexcept KV_REQUIRES(store.mutex);
  void failed(PutGroup::Put& put, std::string& log) override KV_REQUIRES(store.mutex);
  void dropped(const std::string& key) noexcept override KV_REQUIRES(store.mutex);

  // Caches the value of a new map entry `slot` (key, null) whose record is
  // committed, evicting the rear entry when full; true when it evicted.
  bool insertNode(CacheMap::iterator slot, const std::string& value)
      KV_REQUIRES(store.mutex);
  // Drops the key's entry, if any.
  void forget(const std::string& key) noexcept KV_REQUIRES(store.mutex);
  std::string notFound(const std::string& key) KV_REQUIRES(store.mutex);
  std::string readFailed(const std::string& key, const std::string& reason) KV_REQUIRES(store.mutex);
  std::string writeFailed(const std::string& key) KV_REQUIRES(store.mutex);
  // The answer of a get whose record, read in the version `readIn`, a cut
  // took (`pastEnd`: found past its shard's end, a cut no append has
  // noticed yet): the cuts are settled through the store's writer, and the
  // key answers what it holds then.
  std::string answerAfterACut(const std::string& key, StoreVersion& readIn, bool pastEnd) KV_EXCLUDES(store.mutex);
  // A get's value, answered, that could not be written again to be cached.
  void notCached(const std::string& key) KV_REQUIRES(store.mutex);

  const ReplacementPolicy& policy_;
  const CacheTexts& texts_;
};
