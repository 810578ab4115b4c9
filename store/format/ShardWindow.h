// Reads the records of one shard file front to back through a window of the
// file held in memory: one large read serves the thousands of records it
// holds, in place of a read per record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Does not own the descriptor. Asked for ranges in rising order of their
// start, it reads each byte of the file at most once; asked out of order, it
// still answers right, reading again.
class ShardWindow {
 public:
  // Bytes read at once: many records, a small part of a large shard.
  static constexpr size_t kWindowBytes = 1024 * 1024;

  // `length`: the file's length when it was examined; nothing past it is
  // read.
  ShardWindow(int fd, uint64_t length) : fd_(fd), length_(length) {}

  // The bytes [at, at + size), valid until the next call. False with `why`:
  // "record past the end of the shard" when the range ends past `length`
  // or the file has grown shorter, "shard cannot be read: ..." on a read
  // error.
  bool read(uint64_t at, size_t size, std::string_view& bytes, std::string& why);

 private:
  bool fill(uint64_t at, size_t size, std::string& why);

  int fd_;
  uint64_t length_;
  std::vector<char> buffer_;
  uint64_t start_ = 0;  // file position of buffer_[0]
};

