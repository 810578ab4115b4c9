// The key table's block memory: blocks that never overlap, given back and
// handed out again by size, and a move that takes every block along.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/index/KeyBlockPool.h"

namespace {

// Fills `block` with a pattern of its own and checks it later: a block that
// overlapped another would find the other's pattern.
void fill(void* block, size_t bytes, unsigned char mark) { std::memset(block, mark, bytes); }
bool holds(const void* block, size_t bytes, unsigned char mark) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < bytes; ++i) {
    if (p[i] != mark) return false;
  }
  return true;
}

TEST(KeyBlockPool, BlocksNeverOverlapAcrossChunksAndSizes) {
  KeyBlockPool pool;
  std::vector<std::pair<void*, size_t>> blocks;
  // Enough to need several chunks, in every size a key block takes.
  size_t total = 0;
  for (size_t i = 0; total < 3 * KeyBlockPool::kChunkBytes; ++i) {
    const size_t bytes = 1 + i % KeyBlockPool::kLargestBlock;
    void* block = pool.allocate(bytes);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % KeyBlockPool::kGrain, 0u) << bytes;
    fill(block, bytes, static_cast<unsigned char>(i));
    blocks.emplace_back(block, bytes);
    total += bytes;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(holds(blocks[i].first, blocks[i].second, static_cast<unsigned char>(i)))
        << "block " << i << " of " << blocks[i].second << " bytes";
  }
}

struct ReuseCase {
  size_t given;  // bytes of the block given back
  size_t asked;  // bytes asked for next
  bool reused;   // whether the block given back is handed out
};

TEST(KeyBlockPool, HandsOutAGivenBackBlockForTheSameClassOnly) {
  const std::vector<ReuseCase> cases = {
      {23, 23, true},   {23, 17, true},   {24, 24, true},    {23, 25, false}, {10, 16, true},
      {265, 266, true}, {265, 272, true}, {265, 273, false}, {8, 9, false},
  };
  for (const ReuseCase& c : cases) {
    KeyBlockPool pool;
    void* keep = pool.allocate(c.given);
    void* back = pool.allocate(c.given);
    pool.release(back, c.given);
    void* next = pool.allocate(c.asked);
    EXPECT_EQ(next == back, c.reused) << "gave back " << c.given << " bytes, asked " << c.asked;
    EXPECT_NE(next, keep);
  }
}

TEST(KeyBlockPool, AMoveTakesTheBlocksAndLeavesTheSourceEmpty) {
  KeyBlockPool source;
  void* block = source.allocate(24);
  fill(block, 24, 0x5a);
  void* given = source.allocate(24);
  source.release(given, 24);
  KeyBlockPool moved(std::move(source));
  EXPECT_TRUE(holds(block, 24, 0x5a));
  EXPECT_EQ(moved.allocate(24), given);  // its free blocks came along
  // The source starts afresh: nothing it hands out is the moved pool's.
  void* fresh = source.allocate(24);
  EXPECT_NE(fresh, block);
  EXPECT_NE(fresh, given);
  KeyBlockPool assigned;
  assigned.allocate(40);
  assigned = std::move(moved);
  EXPECT_TRUE(holds(block, 24, 0x5a));
}

TEST(KeyBlockPool, RefusesSizesNoKeyBlockHas) {
  KeyBlockPool pool;
  EXPECT_THROW(pool.allocate(0), std::bad_alloc);
  EXPECT_THROW(pool.allocate(KeyBlockPool::kLargestBlock + 1), std::bad_alloc);
  EXPECT_NE(pool.allocate(KeyBlockPool::kLargestBlock), nullptr);
}

}  // namespace
