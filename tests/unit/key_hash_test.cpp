// The index's hash of a key: SipHash-1-3 as its authors define it, under a
// seed each process draws for itself, so that keys computed offline to
// share one probe run (all of one std::hash) spread like any others.
#include "store/index/KeyHash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "CollidingKeys.h"
#include "TestSupport.h"
#include "store/index/LoadThreads.h"

namespace {

constexpr const char* kPrintHashVariable = "KV_KEY_HASH_TEST_PRINT";
constexpr const char* kOneKey = "k0000042abcde";

// Run as the child of EachProcessHashesOneKeyItsOwnWay, this program prints
// its hash of kOneKey and ends before any test runs.
const bool kPrintedForParent = [] {
  if (std::getenv(kPrintHashVariable) == nullptr) return false;
  std::printf("%016llx\n", static_cast<unsigned long long>(keyHash(kOneKey)));
  std::fflush(stdout);
  ::_exit(0);
}();

TEST(KeyHash, IsSipHash13) {
  // From an independent implementation of SipHash-1-3; the second key is
  // arbitrary. Lengths below, at and past one block of 8, and many blocks.
  const HashSeed zero{0, 0};
  const HashSeed other{0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL};
  struct Case {
    std::string bytes;
    uint64_t underZero;
    uint64_t underOther;
  };
  const std::vector<Case> cases = {
      {"a", 0x407448d2b89b1813ULL, 0xd6300bc9f7cc0e73ULL},
      {"hello", 0xe2e77b41cb4e1f9eULL, 0xe83d39dd9f7ed1ceULL},
      {"k0000042abcde", 0xee9488a57688d89aULL, 0x9a9bda814d0e4fb7ULL},
      {"0123456789abcdef", 0x1d42b30f7e060c24ULL, 0x32fb2aa9e1a93942ULL},
      {"key of twenty-three b.", 0x5678921fdd1d39cbULL, 0x1e4cc313e9a09729ULL},
      {std::string(64, 'x') + "yz", 0x02256634360daa6bULL, 0x6c223ed3e3d1cd0bULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sipHash13(zero, c.bytes), c.underZero) << "\"" << c.bytes << "\" under the seed of zeros";
    EXPECT_EQ(sipHash13(other, c.bytes), c.underOther) << "\"" << c.bytes << "\" under the other seed";
  }
}

// The longest run of used slots that linear probing makes of `hashes` in a
// table of `slots` (a power of two) slots: what one lookup may walk.
size_t longestProbeRun(const std::vector<uint64_t>& hashes, size_t slots) {
  std::vector<bool> used(slots, false);
  for (uint64_t hash : hashes) {
    size_t at = hash & (slots - 1);
    while (used[at]) at = (at + 1) & (slots - 1);
    used[at] = true;
  }
  size_t longest = 0, run = 0;
  for (size_t i = 0; i < 2 * slots; ++i) {  // twice round, for a run that wraps
    run = used[i & (slots - 1)] ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::min(longest, slots);
}

TEST(KeyHash, KeysOfOneStdHashSpreadOverSlotsAndParts) {
  const std::vector<std::string> keys = kvtest::keysOfOneStdHash(10);
  ASSERT_EQ(keys.size(), 1024u);
  ASSERT_TRUE(kvtest::sameStdHash(keys)) << "the keys made to collide do not: not this standard library's hash";
  std::vector<uint64_t> hashes;
  std::set<uint64_t> distinct;
  std::set<size_t> parts;
  for (const std::string& key : keys) {
    hashes.push_back(keyHash(key));
    distinct.insert(hashes.back());
    parts.insert(partOfHash(hashes.back(), 64));
  }
  EXPECT_EQ(distinct.size(), keys.size()) << "keys of one std::hash that share a hash of the index";
  // 1,024 random hashes in 2,048 slots make runs of a few dozen at the very
  // most; under std::hash these make one run of all 1,024.
  EXPECT_LT(longestProbeRun(hashes, 2048), 100u);
  // Spread over 64 parts they leave hardly any empty; under std::hash all
  // share one.
  EXPECT_GE(parts.size(), 48u);
}

TEST(KeyHash, EachProcessHashesOneKeyItsOwnWay) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  kvtest::ScratchDir dir;
  kvtest::EnvironmentFor print(kPrintHashVariable, "1");
  std::vector<std::string> hashes;
  for (int i = 0; i < 2; ++i) {
    kvtest::Process child(self, {}, dir.path());
    ASSERT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.err();
    hashes.push_back(child.out());
    ASSERT_EQ(hashes.back().size(), 17u) << "what the child printed: " << hashes.back();
  }
  char ours[32];
  std::snprintf(ours, sizeof(ours), "%016llx\n", static_cast<unsigned long long>(keyHash(kOneKey)));
  EXPECT_NE(hashes[0], hashes[1]) << "two processes hash \"" << kOneKey << "\" alike";
  EXPECT_NE(hashes[0], ours);
  EXPECT_NE(hashes[1], ours);
}

}  // namespace
