// The connection bound as a function of the memory figure: how many
// connections a figure holds, down to the one a figure too small for any
// still keeps. (The bounds of the figure the server is built with are
// checked where they are declared, at compile time.)
#include "service/ConnectionMemory.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectionMemory, TheResourceQuotaIsAnEighthOfItsShareAndNoLessThanTheFloor) {
  struct Case {
    size_t figure;
    size_t quota;
  };
  for (const Case& c : {Case{size_t{256} << 20, size_t{8} << 20}, Case{size_t{512} << 20, size_t{16} << 20},
                        Case{size_t{192} << 20, size_t{6} << 20}, Case{size_t{24} << 20, size_t{6} << 20}, Case{0, size_t{6} << 20}}) {
    EXPECT_EQ(resourceQuotaBytes(c.figure), c.quota) << "a figure of " << c.figure << " bytes";
  }
  EXPECT_EQ(kResourceQuotaBytes, size_t{8} << 20) << "the quota docs/operations.md states";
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

TEST(ConnectionMemory, ConnectionsInTlsAreHeldToTheirLargerAllowance) {
  struct Case {
    size_t figure;
    size_t connections;
  };
  // (figure less its quarter for the quota) / (96 KB + 16 x 24 KB)
  for (const Case& c : {Case{size_t{256} << 20, 409}, Case{size_t{24} << 20, 38}, Case{size_t{1} << 20, 1},
                        Case{0, 1}}) {
    EXPECT_EQ(connectionsWithinMemory(c.figure, /*tls=*/true), c.connections) << "a figure of " << c.figure << " bytes";
  }
}

}  // namespace
