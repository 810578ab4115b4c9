#include "KVStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

namespace {

// A file descriptor closed on every exit path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and tells whether the close succeeded.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Fd openForAppend(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

std::optional<off_t> fileLength(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_size;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes at `offset`; returns how many were read.
size_t readAt(int fd, char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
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
  if (readAt(fd, &last, 1, length - 1) != 1) return std::nullopt;
  if (last == '\n') return length;  // the usual case: one byte read
  char block[4096];
  for (off_t end = length - 1; end > 0;) {
    off_t start = end > static_cast<off_t>(sizeof(block)) ? end - static_cast<off_t>(sizeof(block)) : 0;
    size_t want = static_cast<size_t>(end - start);
    if (readAt(fd, block, want, start) != want) return std::nullopt;
    for (size_t i = want; i > 0; --i) {
      if (block[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return 0;
}

// Whole non-negative decimal number that fits in T; nullopt otherwise.
template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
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

// One metadata line "key:size:offset:deleted" into a record; nullopt when
// malformed (fewer than four fields, a size or offset that is not a decimal
// number fitting its field, a key too long for its field).
std::optional<FileMetaData> parseMetadataLine(std::string_view line, std::string_view& key) {
  size_t a = line.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = line.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  size_t c = line.find(':', b + 1);
  if (c == std::string_view::npos) return std::nullopt;
  key = line.substr(0, a);
  if (key.size() > FileService::kMaxKeyBytes) return std::nullopt;
  auto size = parseDecimal<int32_t>(line.substr(a + 1, b - a - 1));
  auto offset = parseDecimal<uint64_t>(line.substr(b + 1, c - b - 1));
  if (!size || !offset) return std::nullopt;
  FileMetaData record;
  record.val_size = *size;
  record.offset = *offset;
  record.deleted = line.substr(c + 1) != "0";
  std::memcpy(record.key, key.data(), key.size());
  return record;
}

void setRecordKey(FileMetaData& record, const std::string& key) {
  size_t n = std::min(key.size(), sizeof(record.key) - 1);
  std::memcpy(record.key, key.data(), n);
  record.key[n] = '\0';
}

}  // namespace

FileService::FileService() = default;

std::string FileService::refusal(const std::string& key, const std::string& value) {
  if (key.size() > kMaxKeyBytes) return "key too long";
  if (key.find_first_of(std::string_view(":\n\0", 3)) != std::string::npos) return "invalid key";
  if (value.size() > kMaxValueBytes) return "value too long";
  if (value.find('\0') != std::string::npos) return "invalid value";
  return "";
}

std::string FileService::getFilePath(const std::string& key) {
  int32_t hash = 0;
  for (char c : key) hash += static_cast<signed char>(c);
  return std::to_string(hash % 30) + ".txt";
}

bool FileService::writeToFile(const std::string& path, const std::string& line) {
  Fd file = openForAppend(path);
  if (!file.ok()) return false;
  auto length = fileLength(file.get());
  if (!length) return false;
  // A torn last line is cut off rather than completed: completed, its
  // fragment could read as a record the store never wrote.
  auto before = wholeLinesLength(file.get(), *length);
  if (!before) return false;
  if (*before != *length && ::ftruncate(file.get(), *before) != 0) return false;
  if (!writeAll(file.get(), line.data(), line.size())) {
    // Leave no partial line behind for the next load to trip over.
    if (::ftruncate(file.get(), *before) != 0) { /* a device such as /dev/full: nothing to cut */ }
    return false;
  }
  return file.close();
}

std::string FileService::getValue(const std::string& key) {
  auto it = fileMetaDataMap.find(key);
  if (it == fileMetaDataMap.end() || it->second.deleted) return "";
  const FileMetaData& record = it->second;
  Fd file(::open(getFilePath(key).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.ok()) return "";
  auto length = fileLength(file.get());
  if (!length || record.val_size < 0 || record.offset > static_cast<uint64_t>(*length) ||
      static_cast<uint64_t>(record.val_size) > static_cast<uint64_t>(*length) - record.offset) {
    return "";  // the file is too short to hold the recorded value
  }
  std::string value(static_cast<size_t>(record.val_size), '\0');
  if (readAt(file.get(), value.data(), value.size(), static_cast<off_t>(record.offset)) != value.size()) {
    return "";
  }
  value.resize(std::strlen(value.c_str()));
  return value;
}

int FileService::pushKeyFile(const std::string& key, const std::string& value) {
  if (!refusal(key, value).empty()) return 0;
  const std::string path = getFilePath(key);
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  const bool created = fd < 0 && errno == ENOENT;
  if (created) fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  Fd shard(fd);
  if (!shard.ok()) return 0;
  auto before = fileLength(shard.get());
  if (!before) return 0;

  // The record goes out in one write and is closed before the metadata line
  // names it, so the index never points at bytes that are not in the file.
  std::string record;
  record.reserve(key.size() + value.size());
  record += key;
  record += value;
  bool written = writeAll(shard.get(), record.data(), record.size());
  off_t end = written ? ::lseek(shard.get(), 0, SEEK_CUR) : -1;
  written = written && end >= 0 && shard.close();
  // A failed store leaves the shard as it was: cut back, or gone when this
  // call created it.
  auto cutShardBack = [&] {
    if (created) {
      ::unlink(path.c_str());
    } else if (::truncate(path.c_str(), *before) != 0) { /* a device: nothing to cut */ }
  };
  if (!written) {
    cutShardBack();
    return 0;
  }

  auto [it, inserted] = fileMetaDataMap.try_emplace(key);
  const FileMetaData previous = it->second;
  FileMetaData& current = it->second;
  current.offset = static_cast<uint64_t>(end) - value.size();
  current.val_size = static_cast<int32_t>(value.size());
  current.deleted = false;
  setRecordKey(current, key);
  if (!putMetaData(key)) {
    if (inserted) {
      fileMetaDataMap.erase(it);
    } else {
      current = previous;
    }
    cutShardBack();
    return 0;
  }
  return 1;
}

int FileService::popKeyFile(const std::string& key) {
  auto it = fileMetaDataMap.find(key);
  if (it == fileMetaDataMap.end() || it->second.deleted) return 0;
  it->second.deleted = true;
  if (!putMetaData(key)) {
    it->second.deleted = false;
    return -1;
  }
  return 1;
}

std::map<std::string, int32_t> FileService::getConfig() {
  std::map<std::string, int32_t> config;
  std::ifstream in(kServerConfigPath);
  if (!in) return config;
  std::string line;
  while (std::getline(in, line)) {
    size_t blank = line.find(' ');
    std::string fileKey = line.substr(0, blank);
    std::string fileValue = blank == std::string::npos ? "" : line.substr(blank + 1);
    int32_t val = 0;
    if (fileKey == "CACHE_REPLACEMENT_TYPE") {
      val = fileValue == "LRU" ? 1 : 2;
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
  const FileMetaData& record = fileMetaDataMap.at(key);
  std::string line;
  line.reserve(key.size() + 32);
  line += key;
  line += ':';
  line += std::to_string(record.val_size);
  line += ':';
  line += std::to_string(record.offset);
  line += record.deleted ? ":1\n" : ":0\n";
  return writeToFile(kMetadataPath, line);
}

void FileService::getMetaData() {
  Fd file(::open(kMetadataPath, O_RDONLY | O_CLOEXEC));
  if (!file.ok()) return;
  auto length = fileLength(file.get());
  if (!length || *length <= 0) return;
  std::string contents(static_cast<size_t>(*length), '\0');
  contents.resize(readAt(file.get(), contents.data(), contents.size(), 0));
  file.close();

  std::string_view rest(contents);
  size_t lines = 0;
  for (char c : rest) lines += c == '\n';
  fileMetaDataMap.reserve(fileMetaDataMap.size() + lines);
  // Only lines ended by a line feed count: a last line without one is an
  // append torn by a crash.
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    std::string_view key;
    auto record = parseMetadataLine(rest.substr(0, end), key);
    if (record) fileMetaDataMap.insert_or_assign(std::string(key), *record);
  }
}
