#include "store/UnheldRestatement.h"

#include <unordered_set>

#include "KVStorage.h"

uint64_t restateUnheldKeys(FileService& store, std::string& error) {
  std::unordered_set<std::string> done;
  uint64_t restated = 0;
  for (const std::string& key : store.fileMetaDataMap.unheldKeys()) {
    if (!done.insert(key).second) continue;
    std::optional<FileMetaData> record = store.fileMetaDataMap.find(key);
    bool written = false;
    if (record) {
      written = store.putMetaData(key, *record);
    } else {
      FileMetaData deletion;
      deletion.deleted = true;
      written = store.putMetaData(key, deletion);
      if (written) store.fileMetaDataMap.setDeleted(key);
    }
    if (!written) {
      error = "cannot write the line of key " + key + " to " + kMetadataPath;
      return restated;
    }
    ++restated;
  }
  return restated;
}
