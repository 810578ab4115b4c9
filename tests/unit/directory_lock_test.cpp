// The data directory's lock: one holder at a time, released with its
// holder, and a refusal that names the directory and the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "store/directory/DirectoryLock.h"

namespace {

namespace fs = std::filesystem;

TEST(DirectoryLock, OneHolderAtATimeUntilItGoes) {
  kvtest::ScratchDir scratch;
  auto first = std::make_unique<DirectoryLock>(scratch.path());
  ASSERT_TRUE(first->held()) << first->error();
  EXPECT_EQ(first->error(), "");

  // Another descriptor of the same directory, as another process would have.
  DirectoryLock second(scratch.path() + "/.");
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.error(), "another process holds the data directory " + fs::canonical(scratch.path()).string());

  first.reset();
  DirectoryLock third(scratch.path());
  EXPECT_TRUE(third.held()) << third.error();
}

struct RefusalCase {
  std::string title;
  std::string relative;  // below the scratch directory
  std::string error;     // after the directory's name
};

TEST(DirectoryLock, SaysWhyItCannotLock) {
  kvtest::ScratchDir scratch;
  kvtest::writeFile(scratch.path() + "/plain.txt", "not a directory");
  const RefusalCase cases[] = {
      {"a directory that is not there", "/missing", ": No such file or directory"},
      {"a file", "/plain.txt", ": Not a directory"},
  };
  for (const auto& c : cases) {
    DirectoryLock lock(scratch.path() + c.relative);
    EXPECT_FALSE(lock.held()) << c.title;
    // The name as the system resolves it, which a temporary directory behind
    // a link may change ahead of the last component.
    const std::string& error = lock.error();
    EXPECT_EQ(error.rfind("cannot open the data directory ", 0), 0u) << c.title << ": " << error;
    EXPECT_NE(error.find(c.relative + c.error), std::string::npos) << c.title << ": " << error;
    EXPECT_EQ(error.size() - error.find(c.relative + c.error), (c.relative + c.error).size()) << error;
  }
}

TEST(DirectoryLock, RefusesADirectoryRemovedUnderTheProcess) {
  kvtest::ScratchDir scratch;
  const std::string dir = scratch.make("data/");
  kvtest::WorkingDir in(dir);
  fs::remove(dir);
  DirectoryLock lock(".");
  EXPECT_FALSE(lock.held());
  EXPECT_NE(lock.error().find("has been removed; enter it again by its name"), std::string::npos) << lock.error();
}

}  // namespace
