// The scratch directory a benchmark program works in. The store names its
// files relative to the working directory, so the program works inside
// <scratch>/store.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// A fresh directory `name`-XXXXXX under the system temp dir, with the working
// directory switched to its store/ for the life of the object; removed, with
// everything in it, when the object goes (the working directory goes back).
class BenchScratch {
 public:
  explicit BenchScratch(const char* name) : home_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
    std::filesystem::create_directory(path_ / "store");
    std::filesystem::current_path(path_ / "store");
  }
  BenchScratch(const BenchScratch&) = delete;
  BenchScratch& operator=(const BenchScratch&) = delete;
  ~BenchScratch() {
    std::error_code ignored;
    std::filesystem::current_path(home_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  // Makes store/ the working directory again and empties it of the shard and
  // metadata files, so that a benchmark starts from an empty store.
  void resetStore() const {
    std::filesystem::current_path(path_ / "store");
    for (const auto& entry : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(entry.path());
  }

 private:
  std::filesystem::path home_;
  std::filesystem::path path_;
};
