// The serving store's watch on its shards' lengths: a shard found shorter
// than written is one cut to settle, settled once, and a look taken before
// a cut was settled raises no second one (which would drop records written
// after the cut).
#include "store/ShardLengths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

TEST(ShardLengths, AShorterShardIsOneCutSettledOnceAndAnOlderLookRaisesNoOther) {
  kvtest::ScratchDir dir;
  kvtest::WorkingDir in(dir.path());
  kvtest::writeFile("7.txt", std::string(100, 'x'));
  EXPECT_TRUE(ShardLengths::settle().empty()) << "unarmed, nothing is watched";
  ShardLengths::arm();

  const ShardLengths::Look whole = ShardLengths::look(7);
  ShardLengths::opened(7, whole, 100);
  EXPECT_TRUE(ShardLengths::settle().empty()) << "as long as written";

  const ShardLengths::Look early = ShardLengths::look(7);  // an append about to open
  const ShardLengths::Look first = ShardLengths::look(7);
  ShardLengths::opened(7, first, 40);
  ShardLengths::opened(7, first, 60);  // another append, after the first wrote
  const std::vector<ShardLengths::Cut> cuts = ShardLengths::settle();
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].shard, 7);
  EXPECT_EQ(cuts[0].length, 40u) << "the shortest the shard was seen";
  EXPECT_TRUE(ShardLengths::settle().empty()) << "settled once";

  ShardLengths::committed(7, 70);  // a record written after the cut
  ShardLengths::opened(7, early, 50);
  EXPECT_TRUE(ShardLengths::settle().empty()) << "looked before the cut was settled: the cut is known";
  const ShardLengths::Look after = ShardLengths::look(7);
  ShardLengths::opened(7, after, 70);
  EXPECT_TRUE(ShardLengths::settle().empty()) << "as long as written since";
  ShardLengths::opened(7, after, 10);
  ASSERT_EQ(ShardLengths::settle().size(), 1u) << "cut again";
}

}  // namespace
