// What one cache operation did besides its reply text: the kind of reply and
// the cache's own events. Callers count calls by it rather than by the reply,
// since a stored value may read like any of the cache's own texts.
#pragma once

#include <cstddef>
#include <cstdint>

enum class ReplyKind : uint8_t {
  Found,        // get: the key's value
  NotFound,     // get or del: no live key
  Stored,       // put: a key with no live value now has one
  Updated,      // put: a live key's value was replaced
  Deleted,      // del: a live key is now deleted
  Refused,      // put: the key or value cannot be stored
  WriteFailed,  // put or del: storage could not take the change
  ReadFailed,   // get: storage holds the key but could not read its value
};
inline constexpr size_t kReplyKinds = 8;

struct CacheOutcome {
  ReplyKind reply = ReplyKind::NotFound;
  bool hit = false;      // a get found the key cached
  bool miss = false;     // a get did not find the key cached
  bool evicted = false;  // an entry was evicted to make room
};
