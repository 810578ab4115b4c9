/*
 * Lists the index's undeleted keys in sorted order, as pointers into its map, so the index must
 * outlive the result.
 */
#include "LiveKeys.h"

#include <algorithm>

namespace storetool {

std::vector<const std::string*> liveKeysInOrder(const FileService& index) {
  std::vector<const std::string*> keys;
  for (const auto& [key, record] : index.fileMetaDataMap) {
    if (!record.deleted) keys.push_back(&key);
  }
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  return keys;
}

}  // namespace storetool
