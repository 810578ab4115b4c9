/*
 * Reads a store directory's files as bytes, asks a store for keys and fills one with given pairs.
 * FileService is given no path: the functions that use it make `dir` the working directory of the
 * whole process while they run, so they must not overlap in different threads.
 */
#include "StoreFiles.h"

#include <filesystem>
#include <stdexcept>

#include "KVStorage.h"
#include "TestSupport.h"

namespace kvtest {

std::map<std::string, std::string> filesOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = readFile(entry.path().string());
  }
  return files;
}

std::map<std::string, std::string> answersOf(const std::string& dir, const std::vector<std::string>& keys) {
  WorkingDir in(dir);
  FileService store;
  std::map<std::string, std::string> answers;
  // When the index cannot be loaded the keys are not looked up at all: they get "read failed", so
  // a broken store is not mistaken for an empty one.
  if (!store.getMetaData()) {
    for (const auto& key : keys) answers[key] = "read failed";
    return answers;
  }
  using Outcome = FileService::ValueRead::Outcome;
  for (const auto& key : keys) {
    FileService::ValueRead read = store.readValue(key);
    switch (read.outcome) {
      case Outcome::Found: answers[key] = read.value; break;
      case Outcome::NoRecord:
      case Outcome::Deleted:
      case Outcome::NoShard: answers[key] = "key not found"; break;
      default: answers[key] = "read failed"; break;
    }
  }
  return answers;
}

void storeOnce(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& pairs) {
  WorkingDir in(dir);
  FileService store;
  for (const auto& [key, value] : pairs) {
    if (store.pushKeyFile(key, value) != 1) throw std::runtime_error("cannot store " + key);
  }
}

}  // namespace kvtest
