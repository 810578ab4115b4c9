/*
 * Accepts the inherited PWD only after stat shows that it and "." are the same directory. Path
 * resolution and the displayed name both go through that check, and each has its own fallback when
 * it fails.
 */
#include "store/directory/WorkingDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

std::optional<std::string> logicalWorkingDirectory() {
  const char* pwd = std::getenv("PWD");
  if (pwd == nullptr || pwd[0] != '/') return std::nullopt;
  struct stat named;
  struct stat here;
  if (::stat(pwd, &named) != 0 || ::stat(".", &here) != 0) return std::nullopt;
  if (named.st_dev != here.st_dev || named.st_ino != here.st_ino) return std::nullopt;
  return std::string(pwd);
}

std::string fromWorkingDirectory(const std::string& relative) {
  if (!relative.empty() && relative[0] == '/') return relative;
  const std::optional<std::string> logical = logicalWorkingDirectory();
  if (!logical) return relative;
  // From /a/store/data, "../../x.conf" becomes /a/x.conf by text alone, even where data is a link.
  return (std::filesystem::path(*logical) / relative).lexically_normal().string();
}

std::string workingDirectoryName() {
  if (std::optional<std::string> logical = logicalWorkingDirectory()) {
    // Normalizing keeps a trailing slash, so /a/data/ is shortened below to /a/data.
    std::string name = std::filesystem::path(*logical).lexically_normal().string();
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
  }
  char physical[PATH_MAX];
  return ::getcwd(physical, sizeof physical) != nullptr ? std::string(physical) : std::string(".");
}
