// Who owns a store after compact and load: run as root on a store of the
// service's user, the directory and every file keep their owner, group and
// mode (a new file those of the directory and the mode of metadata.txt);
// run as a user who is not the directory's owner, they refuse and say as
// whom to run; run as the owner, they work. These tests need root (to make
// files of another user); elsewhere they are skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AnotherUser.h"
#include "StoreFixtures.h"
#include "StoreTool.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The service's user in these tests: one that exists everywhere.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner& other) const {
    return uid == other.uid && gid == other.gid && mode == other.mode;
  }
};

std::ostream& operator<<(std::ostream& out, const Owner& owner) {
  return out << owner.uid << ":" << owner.gid << " " << std::oct << owner.mode << std::dec;
}

Owner ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

void give(const std::string& path, const Owner& owner) {
  ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), owner.mode), 0) << path;
}

// A data directory at root/store/data, the way a package lays it out; the
// scratch root open to every user so that another one can reach it.
struct OwnedTree {
  kvtest::ScratchDir scratch;
  std::string parent = scratch.make("store/");
  std::string dir = scratch.make("store/data/");
  std::string input = scratch.path() + "/input.jsonl";
  OwnedTree() { fs::permissions(scratch.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write); }

  kvtest::ToolRun run(const std::string& command, const kvtest::RunAs* as = nullptr) const {
    std::string lines;
    for (int i = 0; i < 60; ++i) {
      lines += nlohmann::json({{"key", "new key " + std::to_string(i)}, {"value", "v"}}).dump() + "\n";
    }
    kvtest::writeFile(input, lines);
    return kvtest::runStoreTool({command, dir}, scratch.path(), command == "load" ? input : "", {}, as);
  }
  std::map<std::string, Owner> owners() const {
    std::map<std::string, Owner> found;
    for (const auto& [name, bytes] : kvtest::filesOf(dir)) found[name] = ownerOf(dir + "/" + name);
    return found;
  }
};

// The store as the service's user left it: a few keys in a few shards, the
// shards writable by the group too, so that each file's own mode shows.
void makeServiceStore(const OwnedTree& tree) {
  kvtest::writeRandomHistory(tree.dir, 5, 60, 4);
  give(tree.dir, {kUser, kGroup, 0750});
  for (const auto& [name, bytes] : kvtest::filesOf(tree.dir)) {
    give(tree.dir + "/" + name, {kUser, kGroup, static_cast<mode_t>(name == "metadata.txt" ? 0640 : 0660)});
  }
}

TEST(StoreOwners, AsRootCompactAndLoadHandTheStoreBackToItsOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  for (const std::string command : {"compact", "load"}) {
    SCOPED_TRACE(command);
    OwnedTree tree;
    makeServiceStore(tree);
    const auto before = tree.owners();
    const auto run = tree.run(command);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ownerOf(tree.dir), (Owner{kUser, kGroup, 0750}));
    size_t fresh = 0;
    for (const auto& [name, owner] : tree.owners()) {
      auto old = before.find(name);
      // A file the store did not have takes the directory's owners and the
      // mode of metadata.txt.
      EXPECT_EQ(owner, (old != before.end() ? old->second : Owner{kUser, kGroup, 0640})) << name;
      fresh += old == before.end() ? 1 : 0;
    }
    if (command == "load") {
      EXPECT_GT(fresh, 0u) << "the load was to make new shards";
    }
  }
}

TEST(StoreOwners, AUserWhoDoesNotOwnTheDirectoryIsRefusedAndTheOwnerIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  // The user runs a copy of the tool beside the trees: the build tree may
  // lie where only its owner can reach it.
  kvtest::ScratchDir programs;
  std::string why;
  const std::string tool = kvtest::copyForAnotherUser(TAVRIN_STORE_BIN, programs.path(), why);
  if (tool.empty()) GTEST_SKIP() << why;
  const kvtest::RunAs service{kUser, kGroup, tool};
  for (const std::string command : {"compact", "load"}) {
    SCOPED_TRACE(command);
    OwnedTree tree;
    if (const std::string closed = kvtest::closedDirectoryOnTheWay(tree.scratch.path()); !closed.empty()) {
      GTEST_SKIP() << "the user cannot reach " << tree.scratch.path() << ": " << closed << " is closed to others";
    }
    kvtest::writeRandomHistory(tree.dir, 5, 60, 4);
    // The directory is root's; the user may read it and write beside it.
    give(tree.dir, {0, 0, 0755});
    give(tree.parent, {kUser, kGroup, 0755});
    const auto files = kvtest::filesOf(tree.dir);
    const auto refused = tree.run(command, &service);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(fs::canonical(tree.dir).string() + " belongs to root, and this runs as nobody"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("Run the tool as root (sudo -u root tavrin-store " + command + " "), std::string::npos)
        << refused.err;
    EXPECT_EQ(kvtest::filesOf(tree.dir), files);
    EXPECT_EQ(fs::directory_iterator(tree.parent)->path().filename(), "data") << "nothing staged beside it";

    // As the directory's owner, it works, and the store stays the owner's.
    makeServiceStore(tree);
    const auto before = tree.owners();
    const auto run = tree.run(command, &service);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ownerOf(tree.dir), (Owner{kUser, kGroup, 0750}));
    for (const auto& [name, owner] : tree.owners()) {
      auto old = before.find(name);
      EXPECT_EQ(owner, (old != before.end() ? old->second : Owner{kUser, kGroup, 0640})) << name;
    }
  }
}

}  // namespace
