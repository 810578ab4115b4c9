// Which names in a data directory belong to the store, and what else is
// there.
#pragma once

#include <string>
#include <vector>

// "metadata.txt" or a shard name "<n>.txt" with n from -29 to 29, written as
// the store writes it (no leading zeros, no "+", no "-0").
bool isStoreFileName(const std::string& name);

// The entries of a data directory, each list sorted by name.
struct DirectoryListing {
  std::vector<std::string> storeFiles;  // names the store writes, whatever their type
  std::vector<std::string> unexpected;  // everything else, directories included
};

// Lists `dirFd` (not consumed); false with `why` when it cannot be read.
bool listDirectory(int dirFd, DirectoryListing& listing, std::string& why);

// Writes every file of the directory and then the directory itself through
// to the disk (fsync); false with `why` at the first that fails.
bool flushDirectory(int dirFd, std::string& why);

// Removes the directory `name` of `parentFd` with the store's files in it;
// refuses, removing nothing, when it holds anything else.
bool removeStoreDirectory(int parentFd, const std::string& name, std::string& why);

