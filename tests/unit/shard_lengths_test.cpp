// The serving store's watch on its shards' lengths: a shard found shorter
// than written is one cut to settle, settled once, and a look taken before
// a cut was settled raises no second one (which would drop records written
// after the cut).
#include "store/ShardLengths.h"

#include <fcntl.h>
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
  ShardLengths lengths;
  EXPECT_TRUE(lengths.settle().empty()) << "unarmed, nothing is watched";
  lengths.arm(AT_FDCWD);

  const ShardLengths::Look whole = lengths.look(7);
  lengths.opened(7, whole, 100);
  EXPECT_TRUE(lengths.settle().empty()) << "as long as written";

  const ShardLengths::Look early = lengths.look(7);  // an append about to open
  const ShardLengths::Look first = lengths.look(7);
  lengths.opened(7, first, 40);
  lengths.opened(7, first, 60);  // another append, after the first wrote
  const std::vector<ShardLengths::Cut> cuts = lengths.settle();
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].shard, 7);
  EXPECT_EQ(cuts[0].length, 40u) << "the shortest the shard was seen";
  EXPECT_TRUE(lengths.settle().empty()) << "settled once";

  lengths.committed(7, 70);  // a record written after the cut
  lengths.opened(7, early, 50);
  EXPECT_TRUE(lengths.settle().empty()) << "looked before the cut was settled: the cut is known";
  const ShardLengths::Look after = lengths.look(7);
  lengths.opened(7, after, 70);
  EXPECT_TRUE(lengths.settle().empty()) << "as long as written since";
  lengths.opened(7, after, 10);
  ASSERT_EQ(lengths.settle().size(), 1u) << "cut again";
}

}  // namespace
