#include "store/StoreVersion.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include <unistd.h>

#include "store/format/MetadataLine.h"
#include "store/format/RecordCheck.h"
#include "store/format/RegularFile.h"
#include "store/format/StoreFileNames.h"

StoreVersion::StoreVersion(UniqueFd dir)
    : log(dir.ok() ? dir.get() : AT_FDCWD, kMetadataFileName),
      dir_(std::move(dir)),
      dirFd_(dir_.ok() ? dir_.get() : AT_FDCWD) {}

StoreVersion::~StoreVersion() {
  if (onRelease_) onRelease_();
}

std::shared_ptr<StoreVersion> StoreVersion::open(const std::string& path, std::string& why) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    why = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_shared<StoreVersion>(std::move(dir));
}

bool StoreVersion::appliedLog(uint64_t& length, std::string& why) const {
  struct stat st;
  uint64_t now = 0;
  if (::fstatat(dirFd_, kMetadataFileName, &st, 0) == 0) {
    now = static_cast<uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    why = std::string("cannot read ") + kMetadataFileName + ": " + std::strerror(errno);
    return false;
  }
  // Before the store's writer has planned a group, every append was made
  // under the lock (the load, the store's own tools): the log's length is
  // the applied one.
  const int64_t applied = appliedLogLength >= 0 ? appliedLogLength : static_cast<int64_t>(log.expectedLength());
  length = applied < 0 ? now : std::min(now, static_cast<uint64_t>(applied));
  return true;
}

bool StoreVersion::load(std::string* error, bool checkShards, std::string* file) {
  if (file != nullptr) *file = kMetadataFileName;
  // Only a name that is not there at all is a new, empty store.
  if (isDanglingLink(dirFd_, kMetadataFileName)) {
    index.clear();
    if (error != nullptr) *error = kDanglingLinkError;
    return false;
  }
  // One load builds the whole index: threads that share the file out by key
  // (LoadThreads), each filling its own parts of the index directly.
  if (!checkShards) return index.load(dirFd_, kMetadataFileName, error);
  // The shards are opened after the metadata's lines were written, so every
  // line whose record was written whole finds it in them.
  RecordCheck shards;
  shards.openAll(dirFd_);
  if (!index.load(dirFd_, kMetadataFileName, error, &shards)) {
    if (!shards.failure().empty()) {
      if (file != nullptr) *file = shards.failedShard();
      if (error != nullptr) *error = std::strerror(shards.failedErrno());
    }
    return false;
  }
  shardLengths.arm(dirFd_);
  // The checksums file level with the lines the load read, before any
  // line is added behind them.
  log.checksumsFound(index.checksums());
  return true;
}

ValueRead StoreVersion::readValue(const std::string& key) const {
  const std::optional<IndexRecord> record = index.find(key);
  if (record) return read(key, *record);
  ValueRead read;
  read.outcome = index.isDeleted(key) ? ValueRead::Outcome::Deleted : ValueRead::Outcome::NoRecord;
  return read;
}

bool StoreVersion::appendLine(const std::string& key, const IndexRecord& record) {
  MetadataLine line;
  line.key = key;
  line.val_size = record.val_size;
  line.offset = record.offset;
  line.deleted = record.deleted;
  if (!log.append(formatMetadataLine(line))) return false;
  index.countLine();
  return true;
}

bool StoreVersion::addLiveLine(std::string& lines, const std::string& key, uint64_t valueOffset, size_t valueSize) {
  // Neither fits the index's record otherwise (nor passes storeRefusal()).
  if (key.size() > kMaxKeyBytes || valueSize > kMaxValueBytes) return false;
  MetadataLine line;
  line.key = key;
  line.val_size = static_cast<int32_t>(valueSize);
  line.offset = valueOffset;
  line.deleted = false;
  lines += formatMetadataLine(line);
  return true;
}

void StoreVersion::applyLive(const std::string& key, uint64_t valueOffset, size_t valueSize, uint32_t checkTag) {
  index.setLive(key, valueOffset, static_cast<int32_t>(valueSize), checkTag);
  index.countLine();
}

bool StoreVersion::commitAlone(const std::vector<RecordToCommit>& records) {
  std::string lines;
  std::vector<std::optional<uint64_t>> sums;
  for (const RecordToCommit& r : records) {
    if (!addLiveLine(lines, *r.key, r.valueOffset, r.valueSize)) return false;
    sums.push_back(r.sum);
  }
  // The log leaves no part of failed lines, so an index left as it was
  // still says what the metadata says.
  if (!log.append(lines, sums)) return false;
  for (const RecordToCommit& r : records) applyLive(*r.key, r.valueOffset, r.valueSize, checkTagOf(r.sum));
  return true;
}

bool StoreVersion::storeAlone(const std::string& key, const std::string& value) {
  if (!storeRefusal(key, value).empty()) return false;
  const std::string name = shardFileName(key);
  // A regular file only: a device in its place (/dev/null, say) would take
  // the record and keep nothing, and a FIFO would take it into a pipe.
  RegularFile shard = RegularFile::openForAppending(dirFd_, name);
  if (!shard.ok()) return false;
  const off_t before = shard.length();
  // A failed store leaves the shard as it was: cut back, or gone when this
  // call created it. Opened again, as the descriptor may be closed already.
  // Only sound while no other thread appends to the shard.
  auto cutShardBack = [&] {
    if (shard.created()) {
      ::unlinkat(dirFd_, name.c_str(), 0);
      return;
    }
    if (!cutTo(dirFd_, name, before)) { /* nothing more can be done */ }
  };
  const auto end = writeShardRecord(shard, key, value);
  if (!end || !shard.close() || !commitAlone({{&key, static_cast<uint64_t>(*end) - value.size(), value.size(), recordChecksum(key, value)}})) {
    cutShardBack();
    return false;
  }
  return true;
}
