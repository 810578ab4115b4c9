#include "AnotherUser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

namespace kvtest {

namespace fs = std::filesystem;

namespace {

// What ldd says `program` loads, line by line.
std::string lddOf(const std::string& program) {
  std::string text;
  const std::string command = "ldd '" + program + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "cannot run ldd";
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, n);
  return text;
}

// The libraries of `program` that another user could not load: ones that
// ldd cannot find, and ones inside `tree` (the build tree).
void expectNoLibraryOfTheTree(const std::string& program, const std::string& tree) {
  const std::string libraries = lddOf(program);
  std::istringstream lines(libraries);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("not found"), std::string::npos) << program << " needs " << line;
    const size_t arrow = line.find("=> ");
    if (arrow == std::string::npos) continue;
    const std::string path = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
    EXPECT_NE(path.rfind(tree + "/", 0), 0u) << program << " loads " << path
                                             << " from the build tree, which another user may not reach";
  }
}

}  // namespace

std::string closedDirectoryOnTheWay(const std::string& path) {
  std::error_code error;
  const fs::path full = fs::canonical(path, error);
  if (error) return path;
  fs::path at = "/";
  for (const fs::path& part : full.relative_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0)) return at.string();
    at /= part;
  }
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0)) return at.string();
  return "";
}

std::string copyForAnotherUser(const std::string& binary, const std::string& dir, std::string& why) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const std::string closed = closedDirectoryOnTheWay(dir);
  if (!closed.empty()) {
    why = "another user cannot reach " + dir + ": " + closed +
          " is closed to others (set TMPDIR to a directory open to them)";
    return "";
  }
  const fs::path copy = fs::path(dir) / fs::path(binary).filename();
  fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  expectNoLibraryOfTheTree(copy.string(), fs::path(binary).parent_path().string());
  return copy.string();
}

}  // namespace kvtest
