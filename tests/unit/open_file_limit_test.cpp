// The open-file limit the server runs under, and the connections it holds
// under a limit.
#include "service/OpenFileLimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

// The expected bounds follow one rule: the smaller of 258 and half the limit is held back, and the
// bound is at least 1. Under 1024 that gives 1024 - 258 = 766; under 300 the half is smaller,
// which leaves 150.
TEST(OpenFileLimit, ConnectionBoundLeavesRoomForEverythingElse) {
  struct Case {
    size_t openFiles;
    size_t bound;
  };
  // 258 kept: 64 for serving, 122 for the versions' sync descriptors, 72
  // for a compaction beside them.
  for (const Case& c : {Case{65536, 65278}, Case{20000, 19742}, Case{1024, 766}, Case{300, 150}, Case{256, 128},
                        Case{128, 64}, Case{100, 50}, Case{10, 5}, Case{1, 1}, Case{0, 1}}) {
    EXPECT_EQ(connectionBound(c.openFiles), c.bound) << "under a limit of " << c.openFiles << " open files";
  }
}

TEST(OpenFileLimit, DescriptorsOfOtherEndpointsAreKeptBesideTheReserve) {
  struct Case {
    size_t openFiles;
    size_t alsoKept;
    size_t bound;
  };
  // What the others keep comes off first: 256 - 11 = 245, of which half rounded down, 122, is held
  // back, leaving 123. With 11 kept out of 10 the bound is 1, not a wrapped subtraction.
  for (const Case& c : {Case{1024, 11, 755}, Case{256, 11, 123}, Case{60, 11, 25}, Case{60, 0, 30}, Case{10, 11, 1},
                        Case{12, 11, 1}, Case{0, 11, 1}}) {
    EXPECT_EQ(connectionBound(c.openFiles, c.alsoKept), c.bound)
        << "under a limit of " << c.openFiles << " open files, " << c.alsoKept << " kept by other endpoints";
  }
}

TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one: " << before.rlim_max;
  rlimit lowered = before;
  // Only the soft limit is halved: an unprivileged process could not raise a lowered hard limit
  // again.
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(raiseOpenFileLimit(), static_cast<size_t>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raiseOpenFileLimit(), static_cast<size_t>(before.rlim_max)) << "a limit already raised stays";
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
