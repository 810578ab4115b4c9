// Keys that all have one and the same std::hash, made the way anyone who
// can store keys can make them offline: the standard library's string hash
// (libstdc++'s, on 64 bits) mixes each 8-byte block into its state by
// steps that do not depend on its seed, so two blocks that differ in their
// mixed form by the top bit alone, one after the other, cancel out. Each
// 16-byte piece of a key comes in two forms that way, and a key of n pieces
// in 2^n forms of one hash, whatever the seed. Every block is valid UTF-8 on
// its own, with no control byte and no ':', so each key is one a client may
// store through the service.
//
// Header-only: the benchmarks take it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvtest {

namespace collidingkeys {

// The multiplier of the standard library's string hash.
inline constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;

// The inverse of an odd number modulo 2^64 (Newton's iteration, each step
// doubling the bits that are right).
constexpr uint64_t inverseOf(uint64_t odd) {
  uint64_t inverse = odd;
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}

// The block whose mixed form (shift-mix of block * kMul, times kMul) is the
// mixed form of `block` with its top bit flipped.
inline uint64_t twinOf(uint64_t block) {
  const uint64_t product = block * kMul;
  // The shift-mix x ^ (x >> 47) is its own inverse, so flipping bit 63 of
  // its output flips bits 63 and 16 of its input.
  return (product ^ (uint64_t{1} << 63) ^ (uint64_t{1} << 16)) * inverseOf(kMul);
}

// True when the 8 bytes are valid UTF-8 on their own (no sequence cut at
// either end, no overlong form, no surrogate) and hold no control byte and
// no ':'.
inline bool storable(uint64_t block) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(block >> (8 * i));
  for (int i = 0; i < 8;) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f || lead == ':') return false;
      ++i;
      continue;
    }
    const int length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (length == 0 || i + length > 8) return false;
    for (int k = 1; k < length; ++k) {
      if ((b[i + k] & 0xc0) != 0x80) return false;
    }
    const unsigned char second = b[i + 1];
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second > 0x8f)) {
      return false;
    }
    i += length;
  }
  return true;
}

inline std::string bytesOf(uint64_t block) {
  std::string bytes(8, '\0');
  std::memcpy(&bytes[0], &block, 8);  // the hash loads its blocks as the machine stores them
  return bytes;
}

// A storable block whose twin is storable too: drawn from ASCII and the
// bytes of two-byte sequences until one is (about one draw in 10^4).
inline uint64_t storablePair(std::mt19937_64& random) {
  static constexpr unsigned char kRanges[][2] = {{0x21, 0x7e}, {0x80, 0xbf}, {0xc2, 0xdf}};
  std::uniform_int_distribution<int> range(0, 2);
  for (;;) {
    uint64_t block = 0;
    for (int i = 0; i < 8; ++i) {
      const auto& r = kRanges[range(random)];
      std::uniform_int_distribution<int> byte(r[0], r[1]);
      block |= static_cast<uint64_t>(byte(random)) << (8 * i);
    }
    if (storable(block) && storable(twinOf(block))) return block;
  }
}

}  // namespace collidingkeys

// 2^pieces distinct keys of 16 * pieces bytes (pieces from 1 to 15, so that
// a key stays within 255 bytes), all of one std::hash; the same for the
// same `seed`. Callers check the premise with sameStdHash().
inline std::vector<std::string> keysOfOneStdHash(size_t pieces, uint64_t seed = 1) {
  using namespace collidingkeys;
  std::mt19937_64 random(seed);
  std::vector<std::pair<std::string, std::string>> forms;  // each piece's two forms
  for (size_t i = 0; i < pieces; ++i) {
    const uint64_t first = storablePair(random);
    const uint64_t second = storablePair(random);
    forms.emplace_back(bytesOf(first) + bytesOf(second), bytesOf(twinOf(first)) + bytesOf(twinOf(second)));
  }
  std::vector<std::string> keys;
  for (size_t pick = 0; pick < (size_t{1} << pieces); ++pick) {
    std::string key;
    for (size_t i = 0; i < pieces; ++i) key += (pick >> i) & 1 ? forms[i].second : forms[i].first;
    keys.push_back(std::move(key));
  }
  return keys;
}

// True when every key has the std::hash of the first.
inline bool sameStdHash(const std::vector<std::string>& keys) {
  const std::hash<std::string_view> hash;
  for (const std::string& key : keys) {
    if (hash(key) != hash(keys.front())) return false;
  }
  return true;
}

// `count` keys of `bytes` random printable bytes each (no ':'), distinct
// with all but certainty: the keys an honest client stores, for comparison.
inline std::vector<std::string> randomKeys(size_t count, size_t bytes, uint64_t seed = 2) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> byte(0x21, 0x7e);
  std::vector<std::string> keys(count, std::string(bytes, '\0'));
  for (std::string& key : keys) {
    for (char& c : key) {
      const int b = byte(random);
      c = static_cast<char>(b == ':' ? '_' : b);
    }
  }
  return keys;
}

}  // namespace kvtest
