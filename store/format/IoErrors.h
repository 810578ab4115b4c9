// Why the store's reads and writes fail, as the system said it (ENOSPC,
// EROFS, EIO, ...), for the operator: the replies and their log lines stay
// as they are ("write failed for key:", "read failed for key:"), and this
// record counts each failure by operation and reason for the metrics and
// tells each episode of them in lines of its own.
//
// An episode is a run of failures of one operation (reads, or writes) on
// one file of the store for one reason: it begins at a failure when none
// is open for that operation and file, and ends at the next success of the
// same operation on the same file (a failure for another reason ends it
// and begins a new one). A write of a shard succeeds when its record is
// appended; a write of metadata.txt when a change's line is. Its beginning
// is one ERROR line (the reason, the errno's name, the file), its end one
// INFO line (how many failed). So one unreadable shard costs the log one
// line beside the "read failed" of each get, however many other shards
// serve meanwhile; a full disk at most one a file (the 30 shards and
// metadata.txt); and a line says when each file works again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class IoOp { Read, Write };

// The name of the operation ("read", "write") and of an errno value
// ("ENOSPC"); an error of 0 is a write that took fewer bytes than it was
// given, "short_write", and RegularFile::kNotARegularFile
// "not_a_regular_file".
const char* ioOpName(IoOp op);
std::string ioReasonName(int error);

// Records a failure of `op` on `file` of the store, `error` the errno the
// system gave (0: a short write). Any thread.
void recordIoFailure(IoOp op, int error, const std::string& file);

// Records a success of `op` on `file`: ends its episode, if one is open.
// Any thread. A caller on a hot path asks anyIoEpisodeOpen() first, an
// atomic load, and names the file only when it says yes.
void recordIoSuccess(IoOp op, const std::string& file);
bool anyIoEpisodeOpen();

// Whether episodes are told on the log; off until the server turns it on,
// so that the store tool's output stays its own.
void tellIoEpisodes(bool on);

// Failures since the start, by operation and reason; the reasons a full
// or failing disk gives (ENOSPC, EDQUOT, EROFS, EIO) always, at 0 until
// they happen, so that a rule can watch them from the start.
struct IoErrorCount {
  IoOp op;
  std::string reason;
  uint64_t count;
};
std::vector<IoErrorCount> ioErrorCounts();
