#include "KVStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "store/MetadataLine.h"
#include "store/RegularFile.h"
#include "store/ShardBytes.h"
#include "store/ShardCuts.h"
#include "store/ShardLengths.h"
#include "store/StoreSync.h"
#include "store/WorkingDirectory.h"

namespace {

// Reads up to `size` bytes at `offset`; how many were read (fewer only at
// the end of the file), or nullopt on a read error (errno tells which).
std::optional<size_t> readAt(int fd, char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Length of the file up to and including its last line feed: where a torn
// last line (an append cut short by a crash) begins. Equal to `length` when
// the file ends in a whole line.
std::optional<off_t> wholeLinesLength(int fd, off_t length) {
  if (length == 0) return 0;
  char last = 0;
  if (readAt(fd, &last, 1, length - 1) != std::optional<size_t>(1)) return std::nullopt;
  if (last == '\n') return length;  // the usual case: one byte read
  char block[4096];
  for (off_t end = length - 1; end > 0;) {
    off_t start = end > static_cast<off_t>(sizeof(block)) ? end - static_cast<off_t>(sizeof(block)) : 0;
    size_t want = static_cast<size_t>(end - start);
    if (readAt(fd, block, want, start) != std::optional<size_t>(want)) return std::nullopt;
    for (size_t i = want; i > 0; --i) {
      if (block[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return 0;
}

// Leading white space skipped, optional sign, the digits that follow; the rest
// ignored; 0 without a digit; out-of-range numbers clamp to the int32 limits.
int32_t parseConfigNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t magnitude = 0;
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = std::min<int64_t>(magnitude * 10 + (text[i] - '0'), limit);
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// Splits one command line into {command, key, value}: the command ends at the
// first blank, the key at the second, the value is the rest, blanks included.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> row(3);
  size_t first = line.find(' ');
  row[0] = line.substr(0, first);
  if (first == std::string::npos) return row;
  size_t second = line.find(' ', first + 1);
  row[1] = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (second != std::string::npos) row[2] = line.substr(second + 1);
  return row;
}

// "<shard>.txt": the byte sum of the key, bytes read as signed, modulo 30.
std::string shardFileName(const std::string& key) { return ShardBytes::name(ShardBytes::shardOf(key)); }

}  // namespace

FileService::FileService() = default;

std::string FileService::refusal(const std::string& key, const std::string& value) {
  if (key.size() > kMaxKeyBytes) return "key too long";
  if (key.find_first_of(std::string_view(":\n\0", 3)) != std::string::npos) return "invalid key";
  if (value.size() > kMaxValueBytes) return "value too long";
  if (value.find('\0') != std::string::npos) return "invalid value";
  return "";
}

std::string FileService::getFilePath(const std::string& key) { return shardFileName(key); }

bool FileService::writeToFile(const std::string& path, const std::string& line) {
  RegularFile file = RegularFile::openForAppending(path);
  if (!file.ok()) return false;
  // A torn last line is cut off rather than completed: completed, its
  // fragment could read as a record the store never wrote.
  const bool endsInOwnLine = path == lineFilePath_ && file.length() == lineFileEnd_;
  lineFileEnd_ = -1;  // known again only once this line is in
  const auto before = endsInOwnLine ? std::optional<off_t>(file.length()) : wholeLinesLength(file.get(), file.length());
  if (!before) return false;
  if (*before != file.length() && ::ftruncate(file.get(), *before) != 0) return false;
  if (!writeAll(file.get(), line.data(), line.size())) {
    // Leave no partial line behind for the next load to trip over.
    if (::ftruncate(file.get(), *before) != 0) { /* nothing more can be done */ }
    return false;
  }
  if (!file.close()) {
    // The whole line went into the file, but the caller is told the write
    // failed and keeps its record as it was: the line must go too, or the
    // next load would see a change that was reported as not made. The
    // descriptor is gone, so the cut goes by name.
    if (::truncate(path.c_str(), *before) != 0) { /* nothing more can be done */ }
    return false;
  }
  if (line.empty() || line.back() == '\n') {
    lineFilePath_ = path;
    lineFileEnd_ = *before + static_cast<off_t>(line.size());
  }
  return true;
}

FileService::ValueRead FileService::readValue(const std::string& key) {
  const std::optional<FileMetaData> record = fileMetaDataMap.find(key);
  if (record) return readRecord(key, *record);
  ValueRead read;
  read.outcome = fileMetaDataMap.isDeleted(key) ? ValueRead::Outcome::Deleted : ValueRead::Outcome::NoRecord;
  return read;
}

FileService::ValueRead FileService::readRecord(const std::string& key, const FileMetaData& record) {
  ValueRead read;
  if (record.deleted) {
    read.outcome = ValueRead::Outcome::Deleted;
    return read;
  }
  RegularFile shard = RegularFile::openForReading(shardFileName(key));
  if (shard.state() == RegularFile::State::Missing) {
    read.outcome = ValueRead::Outcome::NoShard;
    return read;
  }
  if (!shard.ok()) {
    read.outcome = ValueRead::Outcome::Failed;
    read.reason = shard.error();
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
    read.outcome = ValueRead::Outcome::Failed;
    read.reason = std::strerror(errno);
    return read;
  }
  if (*got != size) {  // the file shrank since it was opened
    read.outcome = ValueRead::Outcome::PastEnd;
    return read;
  }
  if (std::memcmp(bytes, key.data(), key.size()) != 0) {
    read.outcome = ValueRead::Outcome::Failed;
    read.reason = kNotTheKeysRecord;
    return read;
  }
  const char* value = bytes + key.size();
  const size_t valueSize = ::strnlen(value, static_cast<size_t>(record.val_size));
  // No stored value holds a zero byte: one inside the record is a region
  // that never took the value whole (a power loss, a change from outside).
  if (valueSize != static_cast<size_t>(record.val_size)) {
    read.outcome = ValueRead::Outcome::Failed;
    read.reason = kNotTheValue;
    return read;
  }
  read.value.assign(value, valueSize);
  read.outcome = ValueRead::Outcome::Found;
  return read;
}

std::string FileService::getValue(const std::string& key) {
  ValueRead read = readValue(key);
  return read.found() ? std::move(read.value) : std::string();
}

namespace {

// One write() of all `size` bytes; false when it failed or took fewer. A
// short write is not continued: on an append-mode descriptor shared with
// other threads' appends, the rest could land behind another record, and
// the record's offset would name a value split in two.
bool writeWhole(int fd, const char* data, size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);  // interrupted before writing anything
  return n >= 0 && static_cast<size_t>(n) == size;
}

// Writes the pair's record to the open shard in one write; the file's end
// right after it, where the record ends, or nullopt when it could not be
// written whole in that write. The pair must pass refusal().
std::optional<off_t> writeRecord(const RegularFile& shard, const std::string& key, const std::string& value) {
  char record[FileService::kMaxKeyBytes + FileService::kMaxValueBytes];
  if (key.size() > FileService::kMaxKeyBytes || value.size() > FileService::kMaxValueBytes) return std::nullopt;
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

}  // namespace

std::optional<uint64_t> FileService::appendRecord(const std::string& key, const std::string& value) {
  const int shardNumber = ShardBytes::shardOf(key);
  const ShardLengths::Look look = ShardLengths::look(shardNumber);
  RegularFile shard = RegularFile::openForAppending(ShardBytes::name(shardNumber));
  if (!shard.ok()) return std::nullopt;
  ShardLengths::opened(shardNumber, look, static_cast<uint64_t>(shard.length()));
  const auto end = writeRecord(shard, key, value);
  // The record is closed before any metadata line names it, so the index
  // never points at bytes that are not in the file.
  if (!end || !shard.close()) return std::nullopt;
  return static_cast<uint64_t>(*end) - value.size();
}

int FileService::commitRecord(const std::string& key, uint64_t valueOffset, size_t valueSize) {
  // Neither fits the index's record otherwise (nor passes refusal()).
  if (key.size() > kMaxKeyBytes || valueSize > kMaxValueBytes) return 0;
  FileMetaData record;
  record.offset = valueOffset;
  record.val_size = static_cast<int32_t>(valueSize);
  settleShardCuts(*this);
  // writeToFile leaves no part of a failed line, so an index left as it was
  // still says what the metadata says.
  if (!putMetaData(key, record)) return 0;
  fileMetaDataMap.setLive(key, record.offset, record.val_size);
  ShardLengths::committed(ShardBytes::shardOf(key), valueOffset + valueSize);
  return 1;
}

bool FileService::isLive(const std::string& key) const { return fileMetaDataMap.find(key).has_value(); }

int FileService::commitRecords(const std::vector<RecordToCommit>& records) {
  std::string lines;
  for (const RecordToCommit& r : records) {
    // Neither fits the index's record otherwise (nor passes refusal()).
    if (r.key->size() > kMaxKeyBytes || r.valueSize > kMaxValueBytes) return 0;
    MetadataLine line;
    line.key = *r.key;
    line.val_size = static_cast<int32_t>(r.valueSize);
    line.offset = r.valueOffset;
    line.deleted = false;
    lines += formatMetadataLine(line);
  }
  settleShardCuts(*this);
  // The lines first: a failed write leaves no part of them (writeToFile),
  // and the index, not yet touched, says what the file says.
  thread_local std::vector<std::string> shards;
  shards.clear();
  if (StoreSync::process().mode() != SyncMode::No) {
    for (const RecordToCommit& r : records) shards.push_back(shardFileName(*r.key));
    std::sort(shards.begin(), shards.end());
    shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  }
  if (!writeCommitLines(lines, shards, records.size())) return 0;
  for (const RecordToCommit& r : records) {
    fileMetaDataMap.countLine();
    fileMetaDataMap.setLive(*r.key, r.valueOffset, static_cast<int32_t>(r.valueSize));
    ShardLengths::committed(ShardBytes::shardOf(*r.key), r.valueOffset + r.valueSize);
  }
  return 1;
}

int FileService::pushKeyFile(const std::string& key, const std::string& value) {
  if (!refusal(key, value).empty()) return 0;
  const std::string path = getFilePath(key);
  // A regular file only: a device in its place (/dev/null, say) would take
  // the record and keep nothing, and a FIFO would take it into a pipe.
  RegularFile shard = RegularFile::openForAppending(path);
  if (!shard.ok()) return 0;
  const off_t before = shard.length();
  // A failed store leaves the shard as it was: cut back, or gone when this
  // call created it. By name, as the descriptor may be closed already. Only
  // sound while no other thread appends to the shard (see appendRecord).
  auto cutShardBack = [&] {
    if (shard.created()) {
      ::unlink(path.c_str());
    } else if (::truncate(path.c_str(), before) != 0) { /* nothing more can be done */ }
  };
  const auto end = writeRecord(shard, key, value);
  if (!end || !shard.close() ||
      commitRecord(key, static_cast<uint64_t>(*end) - value.size(), value.size()) == 0) {
    cutShardBack();
    return 0;
  }
  return 1;
}

int FileService::popKeyFile(const std::string& key) {
  std::optional<FileMetaData> record = fileMetaDataMap.find(key);
  if (!record) return 0;
  record->deleted = true;
  // writeToFile leaves no part of a failed line, so the key stays live on
  // disk as it does here.
  if (!putMetaData(key, *record)) return -1;
  fileMetaDataMap.setDeleted(key);
  return 1;
}

std::map<std::string, int32_t> FileService::getConfig() {
  std::map<std::string, int32_t> config;
  std::ifstream in(fromWorkingDirectory(kServerConfigPath));
  if (!in) return config;
  std::string line;
  while (std::getline(in, line)) {
    size_t blank = line.find(' ');
    std::string fileKey = line.substr(0, blank);
    std::string fileValue = blank == std::string::npos ? "" : line.substr(blank + 1);
    int32_t val = 0;
    if (fileKey == "CACHE_REPLACEMENT_TYPE") {
      val = fileValue == "LRU" ? 1 : 2;
    } else if (fileKey == "SYNC") {
      val = syncModeCode(fileValue);
    } else {
      val = parseConfigNumber(fileValue);
    }
    config[fileKey] = val;
  }
  return config;
}

std::vector<std::vector<std::string>> FileService::getClientConfig() {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(kClientConfigPath);
  if (!in) return rows;
  std::string line;
  while (std::getline(in, line)) rows.push_back(splitCommandLine(line));
  return rows;
}

bool FileService::putMetaData(const std::string& key) {
  const std::optional<FileMetaData> record = fileMetaDataMap.find(key);
  return record && putMetaData(key, *record);
}

bool FileService::putMetaData(const std::string& key, const FileMetaData& record) {
  MetadataLine line;
  line.key = key;
  line.val_size = record.val_size;
  line.offset = record.offset;
  line.deleted = record.deleted;
  // A deletion points into no record that this commit wrote.
  std::vector<std::string> shards;
  if (!record.deleted && StoreSync::process().mode() != SyncMode::No) shards.push_back(shardFileName(key));
  if (!writeCommitLines(formatMetadataLine(line), shards, 1)) return false;
  fileMetaDataMap.countLine();
  return true;
}

bool FileService::writeCommitLines(const std::string& lines, const std::vector<std::string>& shards,
                                   uint64_t changes) {
  StoreSync& sync = StoreSync::process();
  if (!sync.mayChange() || !sync.beforeLines(shards)) return false;
  if (!writeToFile(kMetadataPath, lines)) return false;
  if (sync.afterLines(shards, changes)) return true;
  // Written but not synced: the commit fails, and its lines go again so that
  // neither this run nor the next load takes them as made.
  const off_t before = lineFileEnd_ - static_cast<off_t>(lines.size());
  lineFileEnd_ = -1;
  if (::truncate(kMetadataPath, before) != 0) { /* latched: nothing more is written */ }
  return false;
}

bool FileService::getMetaData(std::string* error, bool checkShards) {
  // Only a name that is not there at all is a new, empty store.
  if (isDanglingLink(kMetadataPath)) {
    fileMetaDataMap.clear();
    if (error != nullptr) *error = kDanglingLinkError;
    return false;
  }
  // One load builds the whole index: threads that share the file out by key
  // (PartedLoad), each filling its own parts of the index directly. Shards
  // are opened after the metadata's lines were written, so every line whose
  // record was written whole finds it in them.
  if (!checkShards) return fileMetaDataMap.load(kMetadataPath, error);
  ShardBytes shards(ShardBytes::Access::Mapped);
  shards.openAll(AT_FDCWD);
  return fileMetaDataMap.load(kMetadataPath, error, &shards);
}
