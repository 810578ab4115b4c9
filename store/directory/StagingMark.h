// The mark of a directory made to stage a store in (by the tool, or by the
// server's compaction): a regular file of a fixed name whose first line is
// the tool's own. Only a directory that carries it (or holds nothing else,
// not even data: a run killed while it made the directory) is ever cleared
// as a leftover, so a real store that happens to bear a staging directory's
// name is never taken for one.
//
// The mark also stands in a data directory for the short time of a swap
// (StagedSwap.h): a run killed there leaves it, and the next compaction or
// load removes it. The server's loading never reads it.
#pragma once

#include <string>

extern const char* const kStagingMarkName;

// Writes the mark into `dirFd` and flushes it to disk; `forPath` is the
// data directory it stages for, named in the file for a person who finds it.
bool writeStagingMark(int dirFd, const std::string& forPath, std::string& why);

// True when `dirFd` holds the mark.
bool hasStagingMark(int dirFd);

