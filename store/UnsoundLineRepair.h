// After a start-up load that passed over lines whose records are not in
// their shards: metadata.txt made to say what the index now serves.
//
// The passed-over line may still be its key's last line. Left so, anything
// that reads the file rather than the served index (a compaction, the store
// tool, the next start once a later append fills the cut region again)
// would take it up, and with it bytes that were never the key's value.
#pragma once

#include <cstdint>
#include <string>

class StoreVersion;

// For every key of store.index.unsoundKeys(), appends a line that
// states its record as the index holds it: its live record again, or a
// deletion when it has none, all in one write. How many keys were
// restated; 0, with `error`, when the lines could not be written.
uint64_t repairUnsoundLines(StoreVersion& store, std::string& error);
