/*
 * Brings the metadata file into line with the index, key by key, and stops at the first append
 * that fails.
 */
#include "store/UnheldRestatement.h"

#include <unordered_set>

#include "store/StoreFileNames.h"
#include "store/StoreVersion.h"

uint64_t restateUnheldKeys(StoreVersion& store, std::string& error) {
  std::unordered_set<std::string> done;
  uint64_t restated = 0;
  for (const std::string& key : store.index.unheldKeys()) {
    // A key listed twice is restated and counted once.
    if (!done.insert(key).second) continue;
    std::optional<IndexRecord> record = store.index.find(key);
    bool written = false;
    if (record) {
      written = store.appendLine(key, *record);
    } else {
      IndexRecord deletion;
      deletion.deleted = true;
      written = store.appendLine(key, deletion);
      // Only after the line is written: a failed append leaves the index as it was.
      if (written) store.index.setDeleted(key);
    }
    if (!written) {
      error = "cannot write the line of key " + key + " to " + kMetadataFileName;
      return restated;
    }
    ++restated;
  }
  return restated;
}
