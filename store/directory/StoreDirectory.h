// Which names in a data directory belong to the store, which to the tool,
// and what else is there.
#pragma once

#include <string>
#include <vector>

#include "store/format/StoreFileNames.h"

// The entries of a data directory, each list sorted by name.
struct DirectoryListing {
  std::vector<std::string> storeFiles;  // names the store writes, whatever their type
  // Everything else: a directory under a store file's name as "<name>/"
  // followed by what it holds, one level, as "<name>/<entry>".
  std::vector<std::string> unexpected;
  bool marked = false;  // the tool's staging mark (StagingMark.h) is there
};

// Lists `dirFd` (not consumed); false with `why` when it cannot be read.
bool listDirectory(int dirFd, DirectoryListing& listing, std::string& why);

// Writes every store file of the directory, the mark, and then the directory
// itself through to the disk (fsync); false with `why` at the first that
// fails.
bool flushDirectory(int dirFd, std::string& why);

// True when the directory `name` of `parentFd` holds the tool's staging
// mark, a regular file with the tool's own first line.
bool isMarkedStaging(int parentFd, const std::string& name);

// True when the directory `name` of `parentFd` holds nothing but, at most,
// a mark (whole or not): what a run killed while it made its staging
// directory leaves, and nothing to lose.
bool isBareStaging(int parentFd, const std::string& name);

// Removes the directory `name` of `parentFd` with the store's files and the
// mark in it; refuses, removing nothing, when it holds anything else.
bool removeStoreDirectory(int parentFd, const std::string& name, std::string& why);

