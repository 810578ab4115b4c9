// `tavrin-store dump` and `load`: a store's live keys and values as JSON
// Lines, {"key": ..., "value": ...} one pair a line (a byte string that is
// not UTF-8 goes as "key_base64" or "value_base64", see JsonBytes.h).
#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace storetool {

// Writes every live pair of the store in `dir` as a server started there
// serves it, sorted by key, to `out`: a key whose latest line's record is
// not whole by its earlier record (named on `err`). A record it cannot
// reproduce exactly (what check calls damaged) is named on `err` and left
// out. Exit status 0,
// or 1 when the directory is not a store, its metadata cannot be read, or a
// record was left out without `skipDamaged`.
int dumpStore(const std::string& dir, bool skipDamaged, std::ostream& out, std::ostream& err);

// Stores every pair of `in` into the store in `dir` (made when missing) the
// way a put does, the last pair of a key winning. All or nothing, under a
// kill too: the result is staged beside the store and swapped in whole
// (StagedStore.h). A line that is not a pair, or a pair the server would
// refuse or could not carry (a key or value that is not UTF-8 text), is
// reported on `err` with its line number and nothing is stored. Exit status
// 0, or 1 when refused or failed with the store as it was.
int loadStore(const std::string& dir, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace storetool
