// Stores in scratch directories for the store tool's tests: their files as
// bytes, and what a server started there would answer for each key.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

// Every regular file of `dir` (not below it) by name, with its bytes.
std::map<std::string, std::string> filesOf(const std::string& dir);
// `files` without the records' checksums file (record_checksums_test holds
// its own tests): metadata.txt and the shards, which stay as they always
// were.
std::map<std::string, std::string> withoutChecksums(std::map<std::string, std::string> files);

// What a get of each key would answer from the store in `dir`, read through
// a fresh FileService: the value, "key not found" (no record, deleted, no
// shard) or "read failed" (any other outcome).
std::map<std::string, std::string> answersOf(const std::string& dir, const std::vector<std::string>& keys);

// Stores each pair once, in the order given, into the store in `dir`
// through pushKeyFile: what a compacted store must hold, byte for byte.
void storeOnce(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& pairs);

// A random history of puts, deletes and restarts written into `dir` through
// the store's own code, and what it leaves.
struct History {
  // Every key the history touched: its last value, or nullopt once deleted.
  std::map<std::string, std::optional<std::string>> last;
  // The touched keys and a few never stored, for asking a store.
  std::vector<std::string> keys() const;
  // The live pairs in the order the tool writes them (by key).
  std::vector<std::pair<std::string, std::string>> livePairs() const;
};

// `operations` steps over `keyCount` keys drawn from a pool that holds the
// empty key, 255-byte keys, bytes from 0x80 up (text and not), blanks; values
// hold blanks, ":", line feeds, non-ASCII text, up to 255 bytes, or nothing.
History writeRandomHistory(const std::string& dir, unsigned seed, int operations, int keyCount);

// Replaces every regular file of `dir` by `files`.
void restoreFiles(const std::string& dir, const std::map<std::string, std::string>& files);

}  // namespace kvtest
