/*
 * Collects records in memory and writes them out as shard files, metadata lines and checksum
 * entries. Each add() puts key and value into the key's shard buffer, then an entry and a line
 * into the two shared files; a buffer reaches its file when it fills, at sync() or at finish().
 * Failure is sticky: once fail() has run, add(), addDeletion(), sync() and finish() return false.
 * The caller ends with finish(), as destruction alone drops what is still buffered.
 */
#include "store/directory/StoreWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "store/format/MetadataLine.h"
#include "store/format/RecordChecksums.h"
#include "store/format/RegularFile.h"

namespace {

// Bytes a buffer holds before it goes to its file: large enough that a write
// carries thousands of records, small enough that sixty shards stay cheap.
constexpr size_t kBufferBytes = 256 * 1024;

}  // namespace

StoreWriter::StoreWriter(int dirFd) : dirFd_(dirFd) {}

// Closes what finish() has not closed, after a failure for instance, without draining any buffer.
StoreWriter::~StoreWriter() {
  for (auto& [name, shard] : shards_) {
    if (shard.fd >= 0) ::close(shard.fd);
  }
  if (metadata_.fd >= 0) ::close(metadata_.fd);
  if (checksums_.fd >= 0) ::close(checksums_.fd);
}

bool StoreWriter::fail(std::string why) {
  failed_ = true;
  error_ = std::move(why);
  return false;
}

bool StoreWriter::open(const std::string& name, Output& output) {
  // The mode pushKeyFile's files get; O_EXCL, as offsets count from an
  // empty file.
  output.fd = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (output.fd < 0) return fail(name + ": " + std::strerror(errno));
  output.buffer.reserve(kBufferBytes);
  madeSinceSync_ = true;
  return true;
}

// Leaves `length` alone, since the bytes merely move from the buffer to the file.
bool StoreWriter::drain(Output& output, const std::string& name) {
  if (!writeAll(output.fd, output.buffer.data(), output.buffer.size())) {
    return fail(name + ": " + std::strerror(errno));
  }
  output.buffer.clear();
  return true;
}

// Does not look at the buffer's size; the callers drain after a whole record or line, so a buffer
// can exceed kBufferBytes by the last one added.
void StoreWriter::append(Output& output, const char* data, size_t size) {
  output.buffer.append(data, size);
  output.length += size;
  output.unsynced = true;
}

bool StoreWriter::openMetadata() {
  // metadata_.fd stands for both files, which are opened together.
  if (metadata_.fd >= 0) return true;
  if (!open(kMetadataFileName, metadata_) || !open(kChecksumsFileName, checksums_)) return false;
  append(checksums_, kChecksumsHeader.data(), kChecksumsHeader.size());
  return true;
}

bool StoreWriter::appendLine(const std::string& text, std::optional<uint64_t> recordSum) {
  // The entry is computed over the text without its last character.
  const std::string entry = checksumEntry(std::string_view(text).substr(0, text.size() - 1), recordSum);
  append(checksums_, entry.data(), entry.size());
  append(metadata_, text.data(), text.size());
  if (checksums_.buffer.size() >= kBufferBytes && !drain(checksums_, kChecksumsFileName)) return false;
  if (metadata_.buffer.size() >= kBufferBytes && !drain(metadata_, kMetadataFileName)) return false;
  return true;
}

// A refused pair fails the writer before any file is made for it. On success the shard grows by
// key and value: in a new shard, key "ab" with value "xyz" gives offset 2 and length 5, and a
// following key "cd" there gets offset 7.
bool StoreWriter::add(const std::string& key, const std::string& value, uint64_t* valueOffset) {
  if (failed_) return false;
  const std::string why = storeRefusal(key, value);
  if (!why.empty()) return fail(why);
  if (!openMetadata()) return false;
  const std::string name = shardFileName(key);
  auto [it, created] = shards_.try_emplace(name);
  Output& shard = it->second;
  if (created && !open(name, shard)) return false;

  append(shard, key.data(), key.size());
  // Has to stand between the two appends: shard.length is the value's offset only once the key is
  // in and the value is not.
  const MetadataLine line{key, static_cast<int32_t>(value.size()), shard.length, false};
  if (valueOffset != nullptr) *valueOffset = shard.length;
  append(shard, value.data(), value.size());
  if (shard.buffer.size() >= kBufferBytes && !drain(shard, name)) return false;
  return appendLine(formatMetadataLine(line), recordChecksum(key, value));
}

bool StoreWriter::addDeletion(const std::string& key, int32_t valSize, uint64_t valueOffset) {
  if (failed_) return false;
  if (!openMetadata()) return false;
  // Nothing is added to a shard, and the entry carries no record checksum. Size and offset go into
  // the line as given, so they must be those of the record add() stored.
  return appendLine(formatMetadataLine(MetadataLine{key, valSize, valueOffset, true}), std::nullopt);
}

bool StoreWriter::syncOutput(Output& output, const std::string& name) {
  // `unsynced` outlives a drain, so bytes that went to the file when its buffer filled are still
  // fsynced here.
  if (output.fd < 0 || !output.unsynced) return true;
  if (!drain(output, name)) return false;
  if (::fsync(output.fd) != 0) return fail(name + ": " + std::strerror(errno));
  output.unsynced = false;
  return true;
}

bool StoreWriter::sync() {
  if (failed_) return false;
  for (auto& [name, shard] : shards_) {
    if (!syncOutput(shard, name)) return false;
  }
  // The entries before the lines they pair with: a line never stands on
  // the disk without its entry.
  if (!syncOutput(checksums_, kChecksumsFileName)) return false;
  if (!syncOutput(metadata_, kMetadataFileName)) return false;
  // New names in the directory are only as lasting as the directory.
  if (madeSinceSync_ && ::fsync(dirFd_) != 0) return fail(std::string("the directory: ") + std::strerror(errno));
  madeSinceSync_ = false;
  return true;
}

// Shards are closed first and metadata last, so an earlier failure leaves the metadata buffer
// undrained.
bool StoreWriter::finish() {
  if (failed_) return false;
  for (auto& [name, shard] : shards_) {
    if (!drain(shard, name)) return false;
    // The descriptor is forgotten before the close is checked, so the destructor does not close
    // the same number again when close fails.
    const int fd = std::exchange(shard.fd, -1);
    if (::close(fd) != 0) return fail(name + ": " + std::strerror(errno));
  }
  // No metadata file means that nothing was added; the directory then stays empty and this counts
  // as success.
  if (metadata_.fd < 0) return true;
  for (auto [output, name] : {std::pair<Output*, const char*>{&checksums_, kChecksumsFileName},
                              std::pair<Output*, const char*>{&metadata_, kMetadataFileName}}) {
    if (!drain(*output, name)) return false;
    const int fd = std::exchange(output->fd, -1);
    if (::close(fd) != 0) return fail(std::string(name) + ": " + std::strerror(errno));
  }
  return true;
}
