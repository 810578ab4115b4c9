// Paths relative to the working directory resolved from the name the shell
// entered it by, when $PWD still names it; and the data directory's lock
// naming the directory the operator knows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "LinkedLayout.h"
#include "TestSupport.h"
#include "store/directory/DirectoryLock.h"
#include "store/directory/StagingMark.h"
#include "store/directory/WorkingDirectory.h"

namespace {

namespace fs = std::filesystem;

class LinkedDataDirectory : public ::testing::Test {
 protected:
  std::string root() const { return layout_.root(); }
  std::string target() const { return layout_.target(); }
  std::string link() const { return layout_.link(); }

 private:
  kvtest::LinkedLayout layout_;
};

struct PwdCase {
  const char* title;
  std::string pwd;  // below root(), or as is when it does not begin with '/'
  bool logical;     // whether it is taken as the working directory's name
};

TEST_F(LinkedDataDirectory, ConfigurationTwoLevelsAboveTheNameThePwdGives) {
  const std::vector<PwdCase> cases = {
      {"the link, as a shell names it after cd store/data", "/store/data", true},
      {"the link, with a trailing slash and a dot", "/store/./data/", true},
      {"the link's target", "/srv/tavrin/data", true},
      {"another directory", "/store", false},
      {"a directory that is not there", "/gone", false},
      {"a relative name", "store/data", false},
      {"empty", "", false},
  };
  kvtest::WorkingDir in(link());
  for (const PwdCase& c : cases) {
    const std::string pwd = c.pwd.rfind('/', 0) == 0 ? root() + c.pwd : c.pwd;
    kvtest::EnvironmentFor env("PWD", pwd);
    const std::string expected =
        c.logical ? fs::path(pwd + "/../../Tavrin.conf").lexically_normal().string() : "../../Tavrin.conf";
    EXPECT_EQ(fromWorkingDirectory("../../Tavrin.conf"), expected) << c.title << ": PWD=" << pwd;
    EXPECT_EQ(fromWorkingDirectory("/etc/x"), "/etc/x") << c.title;
    EXPECT_EQ(logicalWorkingDirectory().has_value(), c.logical) << c.title << ": PWD=" << pwd;
  }
}

TEST_F(LinkedDataDirectory, TheLinksParentsHoldTheConfigurationThePwdNames) {
  kvtest::writeFile(root() + "/Tavrin.conf", "logical");
  kvtest::writeFile(root() + "/srv/Tavrin.conf", "physical");
  kvtest::WorkingDir in(link());
  {
    kvtest::EnvironmentFor env("PWD", link());
    EXPECT_EQ(kvtest::readFile(fromWorkingDirectory("../../Tavrin.conf")), "logical");
  }
  kvtest::EnvironmentFor env("PWD", root());
  EXPECT_EQ(kvtest::readFile(fromWorkingDirectory("../../Tavrin.conf")), "physical");
}

TEST_F(LinkedDataDirectory, LockRefusalNamesTheDirectoryByThePwd) {
  DirectoryLock other(target());
  ASSERT_TRUE(other.held()) << other.error();
  kvtest::WorkingDir in(link());
  {
    kvtest::EnvironmentFor env("PWD", link());
    DirectoryLock lock(".");
    EXPECT_EQ(lock.error(), "another process holds the data directory " + link());
  }
  kvtest::EnvironmentFor env("PWD", root());
  DirectoryLock lock(".");
  EXPECT_EQ(lock.error(), "another process holds the data directory " + target());
}

struct SwapSideCase {
  const char* name;  // beside the data directory "data"
  bool marked;
  bool refusedAsSwapSide;
};

// A process that stood in the data directory while a compaction or a load
// swapped it stands in the old store, under the staging name: it must be
// told so, naming the data directory, and never serve that store, locked
// or not.
TEST(DirectoryLockSwapSide, NamesTheDataDirectoryOfAStagingDirectory) {
  kvtest::ScratchDir scratch;
  const std::string parent = fs::canonical(scratch.path()).string();
  const std::vector<SwapSideCase> cases = {
      {".data.compacting", true, true},
      {".data.loading", true, true},
      {".data.compacting", false, false},  // no mark: a directory of the operator's
      {"data", true, false},               // the data directory itself, for a swap's moment
      {".compacting", true, false},
  };
  for (const SwapSideCase& c : cases) {
    const std::string dir = parent + "/case/" + c.name;
    fs::create_directories(dir);
    if (c.marked) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::string why;
      ASSERT_TRUE(fd >= 0 && writeStagingMark(fd, parent + "/case/data", why)) << dir << ": " << why;
      ::close(fd);
    }
    {
      kvtest::WorkingDir in(dir);
      DirectoryLock lock(".");
      if (c.refusedAsSwapSide) {
        EXPECT_FALSE(lock.held()) << c.name;
        EXPECT_EQ(lock.error(), "this process stands in " + dir +
                                    ", a store that a compaction or a load swaps with the data directory " + parent +
                                    "/case/data; enter the data directory again by its name")
            << c.name;
      } else {
        EXPECT_TRUE(lock.held()) << c.name << ": " << lock.error();
      }
    }
    fs::remove_all(parent + "/case");
  }
}

}  // namespace
