/*
 * Adds up file lengths from one stat call per name, without opening any file.
 */
#include "metrics/StoreFootprint.h"

#include <sys/stat.h>

#include <string>

#include "KVStorage.h"

namespace {

uint64_t regularFileBytes(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

StoreFootprint measureStoreFiles() {
  StoreFootprint footprint;
  // A C++ remainder keeps its dividend's sign: -31 % 30 is -1, hence the negative names.
  for (int shard = -29; shard <= 29; ++shard) footprint.shardBytes += regularFileBytes(std::to_string(shard) + ".txt");
  footprint.metadataBytes = regularFileBytes(kMetadataPath);
  return footprint;
}
