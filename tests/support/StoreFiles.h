// Stores in scratch directories for the store tool's tests: their files as
// bytes, and what a server started there would answer for each key.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kvtest {

// Every regular file of `dir` (not below it) by name, with its bytes.
std::map<std::string, std::string> filesOf(const std::string& dir);

// What a get of each key would answer from the store in `dir`, read through
// a fresh FileService: the value, "key not found" (no record, deleted, no
// shard) or "read failed" (any other outcome).
std::map<std::string, std::string> answersOf(const std::string& dir, const std::vector<std::string>& keys);

// Stores each pair once, in the order given, into the store in `dir`
// through pushKeyFile: what a compacted store must hold, byte for byte.
void storeOnce(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kvtest
