/*
 * Derives a key's shard number from its bytes, and tests pairs and file names against the store's
 * rules.
 */
#include "store/format/StoreFileNames.h"

#include <cstdint>
#include <string_view>

#include "store/format/RecordChecksums.h"

int shardNumberOf(std::string_view key) {
  int32_t sum = 0;
  for (char c : key) sum += static_cast<signed char>(c);
  // The remainder takes the sum's sign: "ab" sums to 195 and gives 15, a lone byte 0xff gives -1.
  return sum % 30;
}

std::string storeRefusal(const std::string& key, const std::string& value) {
  if (key.size() > kMaxKeyBytes) return "key too long";
  // The length 3 keeps the zero byte in the searched set; a colon or line feed would split the
  // key's metadata line.
  if (key.find_first_of(std::string_view(":\n\0", 3)) != std::string::npos) return "invalid key";
  if (value.size() > kMaxValueBytes) return "value too long";
  if (value.find('\0') != std::string::npos) return "invalid value";
  return "";
}

bool isStoreFileName(const std::string& name) {
  if (name == kMetadataFileName || name == kChecksumsFileName) return true;
  for (int shard = kFirstShard; shard <= kLastShard; ++shard) {
    if (name == shardFileName(shard)) return true;
  }
  return false;
}
