// `tavrin-store compact`: rewrites a data directory to one record and one
// metadata line per live key, swapping the new store in atomically.
#pragma once

#include <ostream>
#include <string>

namespace storetool {

struct CompactOptions {
  bool dryRun = false;       // only tell what would be reclaimed: no lock taken, safe beside a server
  bool dropDamaged = false;  // drop the records that cannot be served instead of refusing
};

// Exit status: 0 compacted (or, dry, would compact), 1 refused or failed with
// the old store in place. The summary goes to `out`, refusals, errors and
// progress to `err`.
int compactStore(const std::string& dir, const CompactOptions& options, std::ostream& out, std::ostream& err);

}  // namespace storetool
