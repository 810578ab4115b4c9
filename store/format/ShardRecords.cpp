#include "store/format/ShardRecords.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "store/format/IoErrors.h"
#include "store/format/RecordCheck.h"
#include "store/format/StoreFileNames.h"

namespace {
std::atomic<uint64_t> mismatches{0};
}  // namespace

uint64_t checksumMismatches() { return mismatches.load(std::memory_order_relaxed); }

RecordBytes checkRecordBytes(const char* bytes, std::string_view key, size_t valueSize,
                             const ExpectedChecksum& expected) {
  // An empty record may come with no bytes at all (a null pointer), which
  // memcmp and memchr must not be given even for zero bytes.
  if (!key.empty() && std::memcmp(bytes, key.data(), key.size()) != 0) return RecordBytes::NotTheKey;
  // No stored value holds a zero byte: one inside the record is a region
  // that never took the value whole (a power loss, a change from outside).
  if (valueSize > 0 && std::memchr(bytes + key.size(), 0, valueSize) != nullptr) return RecordBytes::ZeroInValue;
  // Bytes changed in place, or another record's value of the same length,
  // pass the two checks above; only the checksum tells them.
  if (expected.known() && !expected.matches(recordChecksum(bytes, key.size() + valueSize))) {
    return RecordBytes::ChecksumMismatch;
  }
  return RecordBytes::Whole;
}

ValueRead readShardRecord(int dirFd, const std::string& key, const IndexRecord& record) {
  ValueRead read;
  if (record.deleted) {
    read.outcome = ValueRead::Outcome::Deleted;
    return read;
  }
  RegularFile shard = RegularFile::openForReading(dirFd, shardFileName(key));
  if (shard.state() == RegularFile::State::Missing) {
    read.outcome = ValueRead::Outcome::NoShard;
    return read;
  }
  if (!shard.ok()) {
    read.outcome = ValueRead::Outcome::Failed;
    read.reason = shard.error();
    recordIoFailure(IoOp::Read, shard.errorNumber(), shardFileName(key));
    return read;
  }
  const auto length = static_cast<uint64_t>(shard.length());
  if (record.val_size < 0 || static_cast<size_t>(record.val_size) > kMaxValueBytes || record.offset > length ||
      static_cast<uint64_t>(record.val_size) > length - record.offset) {
    read.outcome = ValueRead::Outcome::PastEnd;
    return read;
  }
  if (record.offset < key.size()) {  // no room for the key's bytes in front
    read.outcome = ValueRead::Outcome::PastEnd;
    return read;
  }
  // The key's bytes come in the same read as the value: a shard replaced or
  // cut short and written again holds other bytes there, which must not be
  // answered as this key's value.
  char bytes[kMaxKeyBytes + kMaxValueBytes];
  const size_t size = key.size() + static_cast<size_t>(record.val_size);
  const auto got = readAt(shard.get(), bytes, size, static_cast<off_t>(record.offset - key.size()));
  if (!got) {
    const int error = errno;
    read.outcome = ValueRead::Outcome::Failed;
    read.reason = std::strerror(error);
    recordIoFailure(IoOp::Read, error, shardFileName(key));
    return read;
  }
  if (*got != size) {  // the file shrank since it was opened
    read.outcome = ValueRead::Outcome::PastEnd;
    return read;
  }
  switch (checkRecordBytes(bytes, key, static_cast<size_t>(record.val_size), ExpectedChecksum::tagged(record.checkTag))) {
    case RecordBytes::Whole:
      break;
    case RecordBytes::ChecksumMismatch:
      mismatches.fetch_add(1, std::memory_order_relaxed);
      read.outcome = ValueRead::Outcome::Failed;
      read.mismatched = true;
      read.reason = std::string(kChecksumMismatch) + " at offset " + std::to_string(record.offset);
      return read;
    case RecordBytes::NotTheKey:
      read.outcome = ValueRead::Outcome::Failed;
      read.reason = kNotTheKeysRecord;
      return read;
    case RecordBytes::ZeroInValue:
      read.outcome = ValueRead::Outcome::Failed;
      read.reason = kNotTheValue;
      return read;
  }
  read.value.assign(bytes + key.size(), static_cast<size_t>(record.val_size));
  read.outcome = ValueRead::Outcome::Found;
  if (anyIoEpisodeOpen()) recordIoSuccess(IoOp::Read, shardFileName(key));
  return read;
}

namespace {

// One write() of all `size` bytes; false when it failed or took fewer. A
// short write is not continued: on an append-mode descriptor shared with
// other threads' appends, the rest could land behind another record, and
// the record's offset would name a value split in two.
bool writeWhole(int fd, const char* data, size_t size) {
  errno = 0;  // a short write sets none: IoErrors names it so
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);  // interrupted before writing anything
  return n >= 0 && static_cast<size_t>(n) == size;
}

}  // namespace

std::optional<off_t> writeShardRecord(const RegularFile& shard, const std::string& key, const std::string& value) {
  char record[kMaxKeyBytes + kMaxValueBytes];
  if (key.size() > kMaxKeyBytes || value.size() > kMaxValueBytes) return std::nullopt;
  std::memcpy(record, key.data(), key.size());
  std::memcpy(record + key.size(), value.data(), value.size());
  const size_t size = key.size() + value.size();
  // An append-mode descriptor that wrote nothing (the empty key with the
  // empty value) still stands at 0: the file's length is the place then.
  if (size == 0) return shard.length();
  if (!writeWhole(shard.get(), record, size)) return std::nullopt;
  // The descriptor's own position, not the file's end: another append may
  // already stand behind this record.
  const off_t end = ::lseek(shard.get(), 0, SEEK_CUR);
  if (end < 0) return std::nullopt;
  return end;
}

std::optional<uint64_t> appendShardRecord(int dirFd, const std::string& key, const std::string& value,
                                          ShardLengths* lengths, uint32_t* epoch) {
  const int shardNumber = RecordCheck::shardOf(key);
  const std::string name = RecordCheck::name(shardNumber);
  RegularFile shard = RegularFile::openForAppending(dirFd, name);
  if (!shard.ok()) {
    recordIoFailure(IoOp::Write, shard.errorNumber(), name);
    return std::nullopt;
  }
  std::optional<off_t> end;
  {
    ShardLengths::Append append(lengths, shardNumber);
    end = writeShardRecord(shard, key, value);
    if (end) append.wrote(static_cast<uint64_t>(*end), key.size() + value.size());
    if (epoch != nullptr) *epoch = append.epoch();
  }
  // The record is closed before any metadata line names it, so the index
  // never points at bytes that are not in the file.
  if (!end || !shard.close()) {
    recordIoFailure(IoOp::Write, errno, name);
    return std::nullopt;
  }
  recordIoSuccess(IoOp::Write, name);
  return static_cast<uint64_t>(*end) - value.size();
}
