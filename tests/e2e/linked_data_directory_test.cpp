// The real Tavrin in the layout an operator makes when the data moves to
// another disk and is linked back (store/data -> srv/tavrin/data): started
// in the link by a shell, it reads the configuration two levels above the
// link; started by a program that says nothing of the name ($PWD unset or
// naming another directory), two levels above the link's target, as the
// system resolves "..". And a server started in a store that a compaction
// or a load swapped out from under its shell is told which data directory
// to enter.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LinkedLayout.h"
#include "StoreFixtures.h"
#include "StoreTool.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 30s;

// Each of the two places a configuration could be read from holds one that
// shows in the log which was read: beside the link a server that starts no
// worker and ends at once (exit 0), beside the target one that refuses
// (exit 1).
using kvtest::LinkedLayout;

constexpr const char* kLinkSideLine = "0 working async threads spawned";
constexpr const char* kTargetSideLine = "CACHE_SIZE must be 1 or more, read 0";

enum class Pwd { Link, LinkUntidy, Unset, Target, Other, Relative };

struct LayoutCase {
  const char* name;
  Pwd pwd;
  bool readsBesideLink;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

std::string pwdOf(const LinkedLayout& layout, Pwd pwd) {
  switch (pwd) {
    case Pwd::Link:
      return layout.link();
    case Pwd::LinkUntidy:
      return layout.root() + "/store/./data/";
    case Pwd::Target:
      return layout.target();
    case Pwd::Other:
      return layout.root();
    case Pwd::Relative:
      return "store/data";
    case Pwd::Unset:
      return "";
  }
  return "";
}

class LinkedDataDirectory : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LinkedDataDirectory, ReadsTheConfigurationTheNameItWasStartedByGives) {
  const LayoutCase& c = GetParam();
  LinkedLayout layout;
  kvtest::writeFile(layout.besideLink(), kvtest::tavrinConfig(0, 2, 1, 0, "LRU"));
  kvtest::writeFile(layout.besideTarget(), kvtest::tavrinConfig(0, 0, 1, 1, "LRU"));
  const std::string pwd = pwdOf(layout, c.pwd);
  std::unique_ptr<kvtest::EnvironmentFor> env;
  std::unique_ptr<kvtest::Process> run;
  // Output beside the configurations: none of it lands in the data.
  if (c.pwd == Pwd::Unset) {
    run = std::make_unique<kvtest::Process>("/usr/bin/env", std::vector<std::string>{"-u", "PWD", TAVRIN_BIN},
                                            layout.link(), kvtest::ChildSetup{}, layout.root());
  } else {
    env = std::make_unique<kvtest::EnvironmentFor>("PWD", pwd);
    run = std::make_unique<kvtest::Process>(TAVRIN_BIN, std::vector<std::string>{}, layout.link(), kvtest::ChildSetup{},
                                            layout.root());
  }
  const int status = run->wait(kRunLimit);
  const std::string expected = c.readsBesideLink ? kLinkSideLine : kTargetSideLine;
  EXPECT_EQ(status, c.readsBesideLink ? 0 : 1) << "PWD=" << pwd << "\n" << run->out();
  EXPECT_NE(run->out().find(expected), std::string::npos) << "PWD=" << pwd << "\n" << run->out();
}

INSTANTIATE_TEST_SUITE_P(Pwd, LinkedDataDirectory,
                         ::testing::Values(LayoutCase{"TheLinkAsAShellNamesIt", Pwd::Link, true},
                                           LayoutCase{"TheLinkUntidy", Pwd::LinkUntidy, true},
                                           LayoutCase{"Unset", Pwd::Unset, false},
                                           LayoutCase{"TheTarget", Pwd::Target, false},
                                           LayoutCase{"AnotherDirectory", Pwd::Other, false},
                                           LayoutCase{"Relative", Pwd::Relative, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The documented layout serving: the configuration beside the link names
// the port, the one beside the target is not there at all.
TEST(LinkedDataDirectoryServes, ListensOnThePortOfTheConfigurationAboveTheLink) {
  LinkedLayout layout;
  const int port = kvtest::freePort();
  kvtest::writeFile(layout.besideLink(), kvtest::tavrinConfig(port, 2, 1, 1, "LRU"));
  kvtest::EnvironmentFor env("PWD", layout.link());
  kvtest::Process server(TAVRIN_BIN, {}, layout.link(), {}, layout.root());
  EXPECT_TRUE(kvtest::waitUntilListening(server, port, kRunLimit)) << server.out();
  server.kill(SIGTERM);
  EXPECT_NE(server.wait(kRunLimit), -1);
}

struct SwapCase {
  const char* name;
  const char* command;   // of the tool
  const char* killedAt;  // the step after which the tool dies
  const char* side;      // the staging directory left beside the data
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class ServerInASwappedStore : public ::testing::TestWithParam<SwapCase> {};

// A shell that stood in the data directory while the tool swapped it stands
// in the other side of the swap afterwards. The tool killed there leaves it
// unlocked: a server started in it must refuse, naming the data directory
// to enter, not serve a store the next compaction removes.
TEST_P(ServerInASwappedStore, RefusesNamingTheDataDirectory) {
  const SwapCase& c = GetParam();
  kvtest::TavrinTree tree;
  tree.writeConfig(kvtest::tavrinConfig(0, 2, 1, 0, "LRU"));
  kvtest::storeOnce(tree.workdir(), {{"k", "v"}, {"k2", "v2"}});
  const std::string input = tree.root() + "/input.jsonl";
  kvtest::writeFile(input, "{\"key\":\"n\",\"value\":\"v\"}\n");
  const kvtest::ToolRun tool =
      kvtest::runStoreTool({c.command, tree.workdir()}, tree.root(), std::string(c.command) == "load" ? input : "",
                           {{"TAVRIN_STORE_TEST_KILL", c.killedAt}});
  ASSERT_EQ(tool.status, 128 + SIGKILL) << tool.err;
  const std::string data = fs::canonical(tree.workdir()).string();
  const std::string side = fs::path(data).parent_path().string() + "/" + c.side;
  ASSERT_TRUE(fs::is_directory(side)) << side;

  kvtest::Process server(TAVRIN_BIN, {}, side, {}, tree.root());
  EXPECT_EQ(server.wait(kRunLimit), 1) << server.out();
  EXPECT_NE(server.out().find("this process stands in " + side +
                              ", a store that a compaction or a load swaps with the data directory " + data +
                              "; enter the data directory again by its name"),
            std::string::npos)
      << server.out();
}

INSTANTIATE_TEST_SUITE_P(Steps, ServerInASwappedStore,
                         ::testing::Values(SwapCase{"CompactExchanged", "compact", "exchanged", ".b.compacting"},
                                           SwapCase{"CompactSwapped", "compact", "swapped", ".b.compacting"},
                                           SwapCase{"LoadExchanged", "load", "exchanged", ".b.loading"},
                                           SwapCase{"CompactWritten", "compact", "written", ".b.compacting"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
