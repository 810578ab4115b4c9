/*
 * Builds one line per distinct key from what the index holds, appends them all to the log, and
 * changes the index only after that append succeeds.
 */
#include "store/UnsoundLineRepair.h"

#include <unordered_set>
#include <vector>

#include "store/StoreVersion.h"
#include "store/format/MetadataLine.h"
#include "store/format/StoreFileNames.h"

uint64_t repairUnsoundLines(StoreVersion& store, std::string& error) {
  std::unordered_set<std::string> done;
  std::vector<const std::string*> deleted;
  std::string lines;
  uint64_t restated = 0;
  for (const std::string& key : store.index.unsoundKeys()) {
    // A key listed more than once is restated once: a, b, a gives two lines and a count of 2.
    if (!done.insert(key).second) continue;
    const std::optional<IndexRecord> record = store.index.find(key);
    MetadataLine line;
    line.key = key;
    if (record) {
      line.val_size = record->val_size;
      line.offset = record->offset;
    } else {
      line.deleted = true;
      deleted.push_back(&key);
    }
    lines += formatMetadataLine(line);
    ++restated;
  }
  // Also 0, but with `error` untouched, which tells this case from a failed append.
  if (restated == 0) return 0;
  // All of them in one write: a store cut short under many keys costs one
  // append, not one per key.
  if (!store.log.append(lines)) {
    error = std::string("cannot write the lines restating ") + std::to_string(restated) + " keys to " +
            kMetadataFileName;
    return 0;
  }
  for (uint64_t i = 0; i < restated; ++i) store.index.countLine();
  // Live keys need no such step, since their lines were copied from the entries the index already
  // holds.
  for (const std::string* key : deleted) store.index.setDeleted(*key);
  return restated;
}
