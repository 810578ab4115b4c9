// The serving store's watch on its shards' lengths: an append whose record
// lands before the end of what the store wrote found a cut there, wherever
// it fell; each shard's cuts are settled once, at the shortest; a record
// written before a cut is told from one written after it by its epoch.
#include "store/format/ShardLengths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// An append to shard 7 of `size` bytes that ended at `end`; its epoch.
uint32_t append(ShardLengths& lengths, uint64_t end, size_t size) {
  ShardLengths::Append a(&lengths, 7);
  a.wrote(end, size);
  return a.epoch();
}

TEST(ShardLengths, ARecordLandingBeforeTheStoresEndIsOneCutSettledOnceAtTheShortest) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir in(dir.path());
  kvtest::writeFile("7.txt", std::string(100, 'x'));
  ShardLengths lengths;
  append(lengths, 10, 10);
  EXPECT_TRUE(lengths.settle().empty()) << "unarmed, nothing is watched";
  lengths.arm(AT_FDCWD);

  const uint32_t before = append(lengths, 110, 10);  // [100, 110): right at the end
  EXPECT_EQ(before, 0u);
  EXPECT_FALSE(lengths.unsettled()) << "as long as written";
  const uint32_t pending = append(lengths, 120, 10);  // [110, 120), appended, not committed

  // Cut to 115, among records not committed: the next record lands there.
  const uint32_t first = append(lengths, 125, 10);  // [115, 125)
  EXPECT_EQ(first, 1u) << "the append that found the cut is after it";
  const uint32_t whole = append(lengths, 135, 10);  // [125, 135): right at the end again
  // Cut again, to 112, before the first was settled.
  const uint32_t second = append(lengths, 145, 33);  // [112, 145)
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(lengths.unsettled());
  const std::vector<ShardLengths::Cut> cuts = lengths.settle();
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].shard, 7);
  EXPECT_EQ(cuts[0].length, 112u) << "the shortest the shard was found";
  EXPECT_TRUE(lengths.settle().empty()) << "settled once";

  EXPECT_FALSE(lengths.cutSince(7, before, 110)) << "whole below both cuts";
  EXPECT_TRUE(lengths.cutSince(7, pending, 120)) << "appended before the first cut, ending past it";
  EXPECT_TRUE(lengths.cutSince(7, first, 125)) << "written after the first cut, taken by the second";
  EXPECT_TRUE(lengths.cutSince(7, whole, 135));
  EXPECT_FALSE(lengths.cutSince(7, second, 145)) << "written after both";

  // A settlement that could not be written hands its cuts back whole.
  const uint32_t later = append(lengths, 20, 10);  // the shard removed and made anew
  std::vector<ShardLengths::Cut> again = lengths.settle();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].length, 10u);
  lengths.unsettle(again);
  again = lengths.settle();
  ASSERT_EQ(again.size(), 1u) << "handed back, settled with the next";
  EXPECT_EQ(again[0].length, 10u);
  EXPECT_FALSE(lengths.cutSince(7, later, 20)) << "handing back adds no cut";
}

}  // namespace
