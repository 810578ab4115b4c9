// The bounded write-through cache in front of the store, with its two
// replacement policies: least recently used (LRUCache) and least frequently
// used (LFUCache).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "KVStorage.h"
#include "kvcache/CacheOutcome.h"
#include "kvcache/CacheMutex.h"
#include "kvcache/LockStats.h"
#include "kvcache/Node.h"
#include "kvcache/PutGroup.h"

// The texts by which a policy's replies and log lines differ.
struct CacheTexts {
  const char* tag;            // log tag, the class name
  const char* fetching;       // logged first on every get, or null for none
  const char* hit;            // logged when get or put finds the key cached
  const char* deletedCached;  // reply prefix to a del of a cached key
  const char* deletedStored;  // reply prefix to a del of a key held only by storage
};

// Invariants between operations, all guarded by `mutex`: the keys of
// cacheHashMap are exactly the keys of the nodes in list, each once, and each
// maps to its node; size is the number of those nodes and never exceeds
// capacity. Every cached entry is also held by storage: a change reaches the
// list and the map only after fileService has written it.
//
// A cache owns its list (and through it the nodes) and its fileService, its
// own instance with its own index over the shared files: loaded by the
// cache itself, or loaded once by the server and handed to the cache that
// serves.
class Cache {
 public:
  int32_t size;
  int32_t capacity;
  std::unique_ptr<List> list;
  std::unordered_map<std::string, Node*> cacheHashMap;  // does not own the nodes
  std::unique_ptr<FileService> fileService;
  CacheMutex mutex;
  // Wait and hold times of the operations; records only in a build with
  // KV_LOCK_STATS, guarded by `mutex`.
  LockStats lockStats;

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  virtual ~Cache();

  // The key's value (cached or from storage), "key not found", or
  // "read failed for key:" + key when storage holds the key but could not
  // read its value (the cache is then unchanged).
  virtual std::string get(const std::string& key) = 0;
  // Stores the value; a confirmation, the store's refusal, or
  // "write failed for key:" + key when storage could not take it.
  virtual std::string put(const std::string& key, const std::string& value) = 0;
  // Deletes the key; a confirmation, "key not found", or
  // "write failed for key:" + key when storage could not record it.
  virtual std::string del(const std::string& key) = 0;

  // True when `reply` is put's answer for a stored `value`, as opposed to a
  // refusal or a failed write.
  static bool isStoredReply(const std::string& reply, const std::string& value);

  // What the last get, put or del that this thread ran did, on any cache:
  // for the caller to read once the operation has returned, so that it can
  // count the call without holding, or parsing, anything of the cache's.
  static const CacheOutcome& lastOutcome();

  // A copy of the store's totals, taken under the mutex.
  StoreStats storeStats();

 protected:
  // Capacity must be at least 1; the server refuses anything less at start.
  // `storage` is an instance whose index its maker has loaded; without one
  // the cache makes its own and loads it from metadata.txt.
  Cache(int32_t capacity, const CacheTexts& texts, std::unique_ptr<FileService> storage);

  // The three operations, the same for both policies but for the texts and
  // the two hooks below. Each holds the mutex across all its work on the
  // list, the map, the index, metadata.txt and the log. The shard files are
  // read and appended to without it: a put appends its record before it
  // takes the mutex, and is then committed with the puts beside it in one
  // hold (PutGroup); a get that misses takes it twice, to look the key up
  // and then to cache the value read and written again in between. Work
  // done without it across a compaction's swap of the files (the
  // StoreGeneration changed) is done again under it, in the new files.
  std::string serveGet(const std::string& key);
  std::string servePut(const std::string& key, const std::string& value);
  std::string serveDel(const std::string& key);

 private:
  // A hit: refresh the node's standing in the policy's order.
  virtual void touch(Node* node) = 0;
  // Link a new node in where the policy inserts.
  virtual Node* place(const std::string& key, const std::string& value) = 0;

  // Caches a key that is not cached, whose record appendRecord wrote at
  // `valueOffset`: link() on a new map entry.
  bool add(const std::string& key, uint64_t valueOffset, const std::string& value);
  // For a new map entry `slot` (key, null) made by the caller whose record
  // appendRecord wrote at `valueOffset`: commits the record, then evicts when
  // full and caches the entry. False, with the slot erased again, when the
  // record could not be committed.
  bool link(std::unordered_map<std::string, Node*>::iterator slot, uint64_t valueOffset, const std::string& value);
  // Caches the value of a new map entry `slot` (key, null) whose record is
  // committed, evicting the rear entry when full; true when it evicted.
  bool insertNode(std::unordered_map<std::string, Node*>::iterator slot, const std::string& value);
  // Commits a group of puts under the mutex: a put's record appended again
  // when a compaction swapped the files since it was, the metadata lines of
  // all in one write, then, in the group's order, each one's index entry,
  // cache entry, reply and log lines; the group's log lines are written
  // together at the end, each put's lines together and in order, as its own
  // thread's.
  void commitPuts(const std::vector<PutGroup::Put*>& group);
  // Whether the put at `i` of the group replaces a live value: one cached,
  // one held only by storage, or one an earlier put of the group stores.
  bool liveBefore(const std::vector<PutGroup::Put*>& group, size_t i) const;
  // The cache's part of a committed put; its reply, its log lines appended
  // to `log`, and its outcome's eviction set in the put.
  std::string cacheStored(PutGroup::Put& put, std::string& log);
  // serveGet's miss once the files changed under it: read, written again
  // and cached all under the lock, from the index as it is now.
  std::string readAgainLocked(const std::string& key);
  std::string notFound(const std::string& key);
  std::string readFailed(const std::string& key, const std::string& reason);
  std::string writeFailed(const std::string& key);

  const CacheTexts& texts_;
  PutGroup putGroup_;
};

class LRUCache : public Cache {
 public:
  // `storage`, when given, as for Cache.
  explicit LRUCache(int32_t capacity, std::unique_ptr<FileService> storage = nullptr);
  std::string get(const std::string& key) override;
  std::string put(const std::string& key, const std::string& value) override;
  std::string del(const std::string& key) override;

 private:
  void touch(Node* node) override;
  Node* place(const std::string& key, const std::string& value) override;
};

class LFUCache : public Cache {
 public:
  // `storage`, when given, as for Cache.
  explicit LFUCache(int32_t capacity, std::unique_ptr<FileService> storage = nullptr);
  std::string get(const std::string& key) override;
  std::string put(const std::string& key, const std::string& value) override;
  std::string del(const std::string& key) override;

 private:
  void touch(Node* node) override;
  Node* place(const std::string& key, const std::string& value) override;
};
