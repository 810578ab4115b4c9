// The hash every index of the server and the store tool takes of a key:
// SipHash-1-3 under a secret seed drawn from the system's random source once
// per process. A caller who can store keys can read the standard library's
// string hash, or any hash of a known seed, and compute keys offline that
// all land in one probe run, making every later call walk it. Seeding the
// standard library's hash would not help: it mixes each block the same way
// whatever its seed (tests/support/CollidingKeys.h). SipHash is built for
// this: without the seed, its outputs cannot be steered. It costs a few nanoseconds more a key than the
// standard library's (about 9 ns against 5 on 13 bytes, bench/key_hash_bench),
// next to microseconds for a call.
//
// Its bits are shared out: the low ones pick a slot, bits 32 to 47 tag it,
// the top ones pick a part of the index (LiveIndex, LastLineIndex).
//
// A hash holds for one process only: nothing may write one down or hand it
// to another process (the deleted keys' hashes, KeyHashSet, stay in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The 128-bit key of SipHash.
struct HashSeed {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// SipHash-1-3 of `bytes` under `seed` (one compression round per 8 bytes,
// three to finish), as its authors define it: the bytes read little-endian.
uint64_t sipHash13(const HashSeed& seed, std::string_view bytes);

// This process's seed: 16 bytes from getrandom(), drawn at the first call
// and the same from then on, on every thread. Throws std::system_error when
// the system has no random bytes to give (a kernel before 3.17): the index
// must not run on a hash anyone can predict.
const HashSeed& processHashSeed();

inline uint64_t keyHash(std::string_view key) { return sipHash13(processHashSeed(), key); }

// keyHash as a hash functor, for the standard containers keyed by keys.
struct KeyHasher {
  size_t operator()(std::string_view key) const { return static_cast<size_t>(keyHash(key)); }
};
