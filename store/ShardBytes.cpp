/*
 * Opens the store's shard files once, then answers whether the record a metadata line names is
 * really in them. openAll() sorts shards into regular, missing and unjudged ones and passes the
 * regular ones to adopt(), which keeps the descriptor, the length and, in Mapped mode, a map.
 * holds() and whyNot() both rest on fault(), which checks the range against the kept length before
 * it compares bytes through the map or a positioned read.
 */
#include "store/ShardBytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/ShardRecords.h"

ShardBytes::ShardBytes(Access access) : access_(access) {
  fds_.fill(-1);
  maps_.fill(nullptr);
}

ShardBytes::~ShardBytes() {
  for (int shard = -29; shard <= 29; ++shard) {
    const size_t i = index(shard);
    if (maps_[i] != nullptr) ::munmap(const_cast<char*>(maps_[i]), lengths_[i]);
    if (fds_[i] >= 0) ::close(fds_[i]);
  }
}

void ShardBytes::openAll(int dirFd) {
  for (int shard = -29; shard <= 29; ++shard) {
    const std::string name = ShardBytes::name(shard);
    // Without blocking: a FIFO in a shard's place must not hang the load.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      struct stat there;
      // A dangling symbolic link also gives ENOENT, so the entry itself is looked up without
      // following it; such a link is then unjudged rather than missing.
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

void ShardBytes::adopt(int shard, int fd, uint64_t length) {
  const size_t i = index(shard);
  if (fds_[i] >= 0) ::close(fds_[i]);
  fds_[i] = fd;
  lengths_[i] = length;
  unjudged_[i] = false;
  // mmap() refuses a length of zero, so an empty shard stays without a map.
  if (access_ != Access::Mapped || length == 0) return;
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  // Unmappable: the positioned read answers all the same.
  if (map != MAP_FAILED) maps_[i] = static_cast<const char*>(map);
}

ShardBytes::Fault ShardBytes::fault(std::string_view key, uint64_t valueOffset, int32_t valSize) const {
  const int shard = shardOf(key);
  const size_t i = index(shard);
  // No length was recorded for an unjudged shard, so the range test below would mean nothing for
  // it.
  if (unjudged_[i]) return Fault::None;
  const uint64_t length = lengths_[i];
  // The order keeps the unsigned subtraction from wrapping: it runs only once valueOffset is known
  // not to exceed length. With a 3-byte key, offset 10 and size 5, a length of 14 leaves 4 bytes
  // and is PastEnd; 15 passes, and the record starts at 7.
  if (valSize < 0 || valueOffset < key.size() || valueOffset > length ||
      static_cast<uint64_t>(valSize) > length - valueOffset) {
    return Fault::PastEnd;
  }
  const uint64_t start = valueOffset - key.size();
  const size_t size = key.size() + static_cast<size_t>(valSize);
  const auto check = [&](const char* bytes) {
    switch (checkRecordBytes(bytes, key, static_cast<size_t>(valSize))) {
      case RecordBytes::Whole: return Fault::None;
      case RecordBytes::NotTheKey: return Fault::NotTheKey;
      case RecordBytes::ZeroInValue: return Fault::ZeroInValue;
    }
    return Fault::NotTheKey;
  };
  if (maps_[i] != nullptr) return check(maps_[i] + start);
  char bytes[512];
  if (size > sizeof(bytes)) return Fault::NotTheKey;
  size_t done = 0;
  // pread() may return fewer bytes than asked, so the loop resumes at start + done. It leaves the
  // descriptor's position alone, which lets threads share it.
  while (done < size) {
    const ssize_t n = ::pread(fds_[i], bytes + done, size - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fault::Unreadable;
    if (n == 0) return Fault::PastEnd;  // cut short since it was opened
    done += static_cast<size_t>(n);
  }
  return check(bytes);
}

bool ShardBytes::holds(std::string_view key, uint64_t valueOffset, int32_t valSize) const {
  return fault(key, valueOffset, valSize) == Fault::None;
}

std::string ShardBytes::whyNot(std::string_view key, uint64_t valueOffset, int32_t valSize) const {
  const int shard = shardOf(key);
  const std::string name = ShardBytes::name(shard);
  switch (fault(key, valueOffset, valSize)) {
    case Fault::None: return "";
    case Fault::PastEnd:
      return "record past the end of " + name + " (" + std::to_string(length(shard)) + " bytes)";
    case Fault::NotTheKey: return "the bytes in front of the value in " + name + " are not the key";
    case Fault::ZeroInValue: return "the value in " + name + " holds a zero byte, which no stored value does";
    case Fault::Unreadable: return name + " cannot be read: " + std::strerror(errno);
  }
  return "";
}
