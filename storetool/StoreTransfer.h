// `tavrin-store dump` and `load`: a store's live keys and values as JSON
// Lines, {"key": ..., "value": ...} one pair a line (a byte string that is
// not UTF-8 goes as "key_base64" or "value_base64", see JsonBytes.h).
#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace storetool {

// Writes every live pair of the store in `dir`, sorted by key, to `out`.
// Exit status 0, or 1 when a value could not be read (reported on `err`,
// the other pairs still written).
int dumpStore(const std::string& dir, std::ostream& out, std::ostream& err);

// Stores every pair of `in` into the store in `dir` (made when missing) the
// way a put does, the last pair of a key winning. All or nothing: a line
// that is not a pair or a pair the store refuses is reported on `err` with
// its line number and nothing is stored; a write that fails takes back what
// this load wrote. Exit status 0, or 1 when refused or failed.
int loadStore(const std::string& dir, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace storetool
