/*
 * Totals an index by walking all its entries, and counts a file's line feeds by reading it in
 * blocks of 1 MiB, so the cost of each call grows with the data.
 */
#include "metrics/IndexTotals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

StoreStats totalsOfIndex(const FileService& service) {
  StoreStats stats;
  for (const auto& [key, record] : service.fileMetaDataMap) {
    if (record.deleted) {
      ++stats.deletedKeys;
    } else {
      ++stats.liveKeys;
      stats.liveRecordBytes += key.size() + static_cast<uint64_t>(record.val_size);
    }
  }
  return stats;
}

uint64_t countWholeLines(const char* path) {
  // O_NONBLOCK keeps the open from waiting when the path names a FIFO that has no writer.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  std::vector<char> block(1 << 20);
  uint64_t lines = 0;
  ssize_t got = 0;
  while ((got = ::read(fd, block.data(), block.size())) > 0) {
    lines += static_cast<uint64_t>(std::count(block.data(), block.data() + got, '\n'));
  }
  ::close(fd);
  return lines;
}
