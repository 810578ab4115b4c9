/*
 * Judges whether the record a metadata line names is really in its shard. openAll() or adopt()
 * sets up descriptors and lengths, and bound() may lower a length; after that fault() does the
 * judging for both holds() and whyNot(). It rules out positions outside the shard by arithmetic
 * alone, then gets the bytes through the calling thread's window and compares them. The windows
 * are thread-local and tagged with the id of the instance they belong to, so only the note of the
 * first failed read needs a lock.
 */
#include "store/format/RecordCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "store/format/ShardRecords.h"

namespace {

std::atomic<uint64_t> instances{0};

// One thread's windows of the shards of one RecordCheck.
struct Windows {
  uint64_t owner = 0;  // RecordCheck::id_ the windows are of; 0: none
  struct Window {
    uint64_t start = 0;
    std::vector<char> bytes;
  };
  std::array<Window, RecordCheck::kShards> shards;
};
thread_local Windows windows;

}  // namespace

// Ids start at 1, since 0 marks windows that belong to no one. They are never handed out twice, so
// windows left in another thread cannot match a later instance, even one at the same address.
RecordCheck::RecordCheck() : id_(instances.fetch_add(1, std::memory_order_relaxed) + 1) { fds_.fill(-1); }

RecordCheck::~RecordCheck() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
  // The windows of the thread it goes on; others' go with their threads.
  if (windows.owner == id_) windows = Windows();
}
void RecordCheck::openAll(int dirFd) {
  for (int shard = -29; shard <= 29; ++shard) {
    const std::string name = RecordCheck::name(shard);
    // Without blocking: a FIFO in a shard's place must not hang the load.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      struct stat there;
      // ENOENT alone does not prove the name is free: a symbolic link to nothing gives it too.
      // Looking at the name without following links tells such a link, which cannot be judged,
      // from a shard that is missing and so counts as empty.
      unjudged_[index(shard)] = errno != ENOENT || ::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      unjudged_[index(shard)] = true;
      ::close(fd);
      continue;
    }
    adopt(shard, fd, static_cast<uint64_t>(st.st_size));
  }
}

void RecordCheck::adopt(int shard, int fd, uint64_t length) {
  const size_t i = index(shard);
  if (fds_[i] >= 0) ::close(fds_[i]);
  fds_[i] = fd;
  lengths_[i] = length;
  unjudged_[i] = false;
}

// Only ever lowers the length: with 500 known, a bound of 300 gives 300 and one of 800 changes
// nothing. Bytes already in a window need no clearing, because fault() checks the length before it
// asks for them.
void RecordCheck::bound(int shard, uint64_t length) {
  const size_t i = index(shard);
  if (length < lengths_[i]) lengths_[i] = length;
  unjudged_[i] = false;
}

// The caller must have checked that start + size lies within lengths_[i]; the subtraction below
// relies on it. The pointer lasts until this thread's window of the shard is next refilled or
// dropped.
const char* RecordCheck::bytesAt(size_t i, uint64_t start, size_t size, int& readError) const {
  // A thread keeps windows for one instance at a time, so using two in turn drops them at each
  // change.
  if (windows.owner != id_) {
    windows = Windows();
    windows.owner = id_;
  }
  Windows::Window& window = windows.shards[i];
  // A window of 16384 bytes from 1000 ends at 17384: a record of 100 bytes at 17200 is served from
  // it, while one at 17300 would end at 17400 and causes a new read starting at 17300.
  if (start >= window.start && start - window.start + size <= window.bytes.size()) {
    return window.bytes.data() + (start - window.start);
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(size, kWindowBytes), lengths_[i] - start));
  window.bytes.resize(want);
  window.start = start;
  size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(fds_[i], window.bytes.data() + done, want - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = errno;
      // Emptied so that no later call takes the partly filled window for bytes of the file.
      window.bytes.clear();
      return nullptr;
    }
    if (n == 0) break;  // cut short since it was opened
    done += static_cast<size_t>(n);
  }
  window.bytes.resize(done);
  if (done < size) {
    // 0 tells fault() that the file ended early, which is a record past the end and not a read
    // error.
    readError = 0;
    return nullptr;
  }
  return window.bytes.data();
}

void RecordCheck::failed(int shard, int readError) const {
  std::lock_guard<std::mutex> lock(failureMutex_);
  // The first failure is kept, so the shard, the errno and the text all describe the same read.
  if (!failure_.empty()) return;
  failedShard_ = name(shard);
  failedErrno_ = readError;
  failure_ = failedShard_ + " cannot be read: " + std::strerror(readError);
}

std::string RecordCheck::failure() const {
  std::lock_guard<std::mutex> lock(failureMutex_);
  return failure_;
}

int RecordCheck::failedErrno() const {
  std::lock_guard<std::mutex> lock(failureMutex_);
  return failedErrno_;
}

std::string RecordCheck::failedShard() const {
  std::lock_guard<std::mutex> lock(failureMutex_);
  return failedShard_;
}

RecordCheck::Fault RecordCheck::fault(std::string_view key, uint64_t valueOffset, int32_t valSize,
                                    const ExpectedChecksum& expected, int* readError) const {
  const int shard = shardOf(key);
  const size_t i = index(shard);
  // Comes before the length check, as such a shard has length 0 and every line naming it would
  // otherwise be refused.
  if (unjudged_[i]) return Fault::None;
  const uint64_t length = lengths_[i];
  // The offset is compared with the length before it is subtracted, so nothing wraps. In a shard
  // of 107 bytes, key "ab" with its value at 102 may have 5 value bytes but not 6; its record
  // starts at 100.
  if (valSize < 0 || valueOffset < key.size() || valueOffset > length ||
      static_cast<uint64_t>(valSize) > length - valueOffset) {
    return Fault::PastEnd;
  }
  const size_t size = key.size() + static_cast<size_t>(valSize);
  // An empty key with an empty value has no bytes to read, so only an expected checksum can refuse
  // it.
  if (size == 0) return expected.known() && !expected.matches(recordChecksum(nullptr, 0)) ? Fault::ChecksumMismatch
                                                                                          : Fault::None;
  if (fds_[i] < 0) return Fault::PastEnd;
  int error = 0;
  const char* bytes = bytesAt(i, valueOffset - key.size(), size, error);
  if (bytes == nullptr) {
    if (error == 0) return Fault::PastEnd;  // cut short since it was opened
    failed(shard, error);
    if (readError != nullptr) *readError = error;
    return Fault::Unreadable;
  }
  switch (checkRecordBytes(bytes, key, static_cast<size_t>(valSize), expected)) {
    case RecordBytes::Whole: return Fault::None;
    case RecordBytes::NotTheKey: return Fault::NotTheKey;
    case RecordBytes::ZeroInValue: return Fault::ZeroInValue;
    case RecordBytes::ChecksumMismatch: return Fault::ChecksumMismatch;
  }
  return Fault::NotTheKey;
}

bool RecordCheck::holds(std::string_view key, uint64_t valueOffset, int32_t valSize,
                       const ExpectedChecksum& expected) const {
  return fault(key, valueOffset, valSize, expected) == Fault::None;
}

std::string RecordCheck::whyNot(std::string_view key, uint64_t valueOffset, int32_t valSize,
                               const ExpectedChecksum& expected) const {
  const int shard = shardOf(key);
  const std::string name = RecordCheck::name(shard);
  int readError = 0;
  // Runs the whole judgement again and takes the errno of this read, which may differ from the
  // first failure that failure() reports.
  switch (fault(key, valueOffset, valSize, expected, &readError)) {
    case Fault::None: return "";
    case Fault::PastEnd:
      return "record past the end of " + name + " (" + std::to_string(length(shard)) + " bytes)";
    case Fault::NotTheKey: return "the bytes in front of the value in " + name + " are not the key";
    case Fault::ZeroInValue: return "the value in " + name + " holds a zero byte, which no stored value does";
    case Fault::ChecksumMismatch:
      return "the record at offset " + std::to_string(valueOffset) + " in " + name + " does not match its checksum";
    case Fault::Unreadable: return name + " cannot be read: " + std::strerror(readError);
  }
  return "";
}
