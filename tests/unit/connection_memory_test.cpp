// The bounds that keep what connections and their calls hold below the
// memory figure, as the server is built: the worst case stays under the
// figure, and a client of hundreds of connections with 16 calls in flight
// on each is within them.
#include "service/ConnectionMemory.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectionMemory, TheWorstCaseOfEveryConnectionHeldStaysUnderTheFigure) {
  EXPECT_EQ(kConnectionMemoryBytes, size_t{256} << 20) << "the figure the README states";
  const size_t worst = connectionsWithinMemory() * worstConnectionBytes() + kCallMemoryBytes;
  EXPECT_LE(worst, kConnectionMemoryBytes) << connectionsWithinMemory() << " connections of "
                                           << worstConnectionBytes() << " bytes and a quota of " << kCallMemoryBytes;
  EXPECT_GE(kStalledCallCostBytes, size_t{kMaxHeaderBytes + kStreamWindowBytes})
      << "a stalled call's allowance holds at least its largest headers and first window";
}

TEST(ConnectionMemory, ANormalClientIsWithinTheBounds) {
  EXPECT_GE(kMaxStreamsPerConnection, 16) << "calls in flight on one connection";
  EXPECT_GE(connectionsWithinMemory(), 400u) << "connections held at once";
  EXPECT_GE(kMaxHeaderBytes, 1024) << "the headers of a gRPC client's call are about 300 bytes";
}

TEST(ConnectionMemory, TheResourceQuotaIsAnEighthOfItsShareAndNoLessThanTheFloor) {
  struct Case {
    size_t figure;
    size_t quota;
  };
  for (const Case& c : {Case{size_t{256} << 20, size_t{8} << 20}, Case{size_t{512} << 20, size_t{16} << 20},
                        Case{size_t{192} << 20, size_t{6} << 20}, Case{size_t{24} << 20, size_t{6} << 20}, Case{0, size_t{6} << 20}}) {
    EXPECT_EQ(resourceQuotaBytes(c.figure), c.quota) << "a figure of " << c.figure << " bytes";
  }
  EXPECT_EQ(kResourceQuotaBytes, size_t{8} << 20) << "the quota the README states";
  EXPECT_LE(kResourceQuotaBytes, kCallMemoryBytes) << "within the share the connection bound leaves it";
}

TEST(ConnectionMemory, ScalesWithTheFigureAndNeverFallsToNone) {
  struct Case {
    size_t figure;
    size_t connections;
  };
  // (figure less its quarter for the quota) / (24 KB + 16 x 24 KB)
  for (const Case& c : {Case{size_t{256} << 20, 481}, Case{size_t{24} << 20, 45}, Case{size_t{16} << 20, 30}, Case{size_t{1} << 20, 1},
                        Case{0, 1}}) {
    EXPECT_EQ(connectionsWithinMemory(c.figure), c.connections) << "a figure of " << c.figure << " bytes";
  }
}

}  // namespace
