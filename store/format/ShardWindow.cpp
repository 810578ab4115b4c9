/*
 * Serves byte ranges of a shard from a buffer, going back to the file only when a range is not
 * wholly inside it; fill() subtracts `at` from the length and so relies on read() having checked
 * the range first.
 */
#include "store/format/ShardWindow.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

bool ShardWindow::fill(uint64_t at, size_t size, std::string& why) {
  // With 1,500,000 bytes in the file and 300 asked for at 1,000,000, this reads the 500,000 left,
  // not a full window.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(size, kWindowBytes), length_ - at));
  buffer_.resize(want);
  size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(fd_, buffer_.data() + done, want - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("shard cannot be read: ") + std::strerror(errno);
      buffer_.clear();
      return false;
    }
    if (n == 0) break;  // the file shrank since it was examined
    done += static_cast<size_t>(n);
  }
  buffer_.resize(done);
  start_ = at;
  return true;
}

bool ShardWindow::read(uint64_t at, size_t size, std::string_view& bytes, std::string& why) {
  if (at > length_ || size > length_ - at) {
    why = "record past the end of the shard";
    return false;
  }
  const bool held = at >= start_ && at - start_ + size <= buffer_.size();
  if (!held && !fill(at, size, why)) return false;
  // fill() succeeds with fewer bytes when the file ends early, so the range is checked again.
  if (at - start_ + size > buffer_.size()) {
    why = "record past the end of the shard";
    return false;
  }
  bytes = std::string_view(buffer_.data() + (at - start_), size);
  return true;
}

