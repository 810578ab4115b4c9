/*
 * Computes a keyed 64-bit hash of a byte string and supplies the process-wide seed for it.
 * sipHash13() sets up a SipState from the seed, compresses the input in 8-byte blocks, adds a last
 * block carrying the length, and folds the four words into one after three more rounds. The seed
 * is drawn on first use, so that call can throw or wait.
 */
#include "store/index/KeyHash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

// `bits` must lie between 1 and 63, as a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

uint64_t littleEndian64(const char* bytes) {
  uint64_t value;
  // memcpy allows any alignment, since a key's bytes may start anywhere.
  std::memcpy(&value, bytes, sizeof(value));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap64(value);
#endif
  return value;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  explicit SipState(const HashSeed& seed)
      : v0(seed.k0 ^ 0x736f6d6570736575ULL),
        v1(seed.k1 ^ 0x646f72616e646f6dULL),
        v2(seed.k0 ^ 0x6c7967656e657261ULL),
        v3(seed.k1 ^ 0x7465646279746573ULL) {}

  // The order of these steps is part of the algorithm: each reads words that earlier ones changed.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  // The block enters v3 before the round and v0 after it; both are needed for the standard result.
  void compress(uint64_t block) {
    v3 ^= block;
    round();
    v0 ^= block;
  }
};

// getrandom() without flags waits only until the kernel's pool is first
// filled, early in boot; then it always gives the 16 bytes asked for.
HashSeed drawSeed() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // An interrupted call is retried, and a short read continues behind the bytes already got.
      throw std::system_error(errno, std::generic_category(), "getrandom for the index's hash seed");
    }
  }
  HashSeed seed;
  std::memcpy(&seed.k0, bytes, sizeof(seed.k0));
  std::memcpy(&seed.k1, bytes + sizeof(seed.k0), sizeof(seed.k1));
  return seed;
}

}  // namespace

uint64_t sipHash13(const HashSeed& seed, std::string_view bytes) {
  SipState state(seed);
  const size_t size = bytes.size();
  const char* at = bytes.data();
  // Takes whole blocks only: of 13 bytes, 8 go here and 5 into the last block, below the length 13
  // in the top byte.
  for (const char* end = at + (size & ~size_t{7}); at != end; at += 8) state.compress(littleEndian64(at));
  // The last block: the bytes left over, and the length's low byte on top.
  uint64_t last = static_cast<uint64_t>(size) << 56;
  // The cast to unsigned char stops a byte of 0x80 or more from extending its sign over the higher
  // bits.
  for (size_t i = 0; i < (size & 7); ++i) last |= static_cast<uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  state.compress(last);
  state.v2 ^= 0xff;
  state.round();
  state.round();
  state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

const HashSeed& processHashSeed() {
  // Initialization of a local static runs once even with several threads calling; if drawSeed()
  // throws, the next call tries again.
  static const HashSeed seed = drawSeed();
  return seed;
}
