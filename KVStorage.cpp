/*
 * Puts return codes and optionals over a StoreVersion, which does the reading, appending and
 * committing. Storing is either one call into the version or two steps: the static append writes a
 * shard record, and a later commit makes it the key's current one. Deleting writes its metadata
 * line before the index changes. The two configuration readers use neither version nor index; they
 * split text files at blanks.
 */
#include "KVStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "ServerSettings.h"
#include "store/directory/WorkingDirectory.h"
#include "store/format/MetadataLine.h"
#include "store/format/RegularFile.h"

namespace {

// Splits one command line into {command, key, value}: the command ends at the
// first blank, the key at the second, the value is the rest, blanks included.
std::vector<std::string> splitCommandLine(const std::string& line) {
  // Three elements from the start let a caller index row[2] on any line. "PUT k a b" has blanks at
  // 3 and 5, so the key takes 5 - 3 - 1 = 1 byte, "k", and the value is "a b"; "DEL k" leaves the
  // value empty.
  std::vector<std::string> row(3);
  size_t first = line.find(' ');
  row[0] = line.substr(0, first);
  if (first == std::string::npos) return row;
  size_t second = line.find(' ', first + 1);
  row[1] = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (second != std::string::npos) row[2] = line.substr(second + 1);
  return row;
}


}  // namespace

FileService::FileService() : FileService(std::make_shared<StoreVersion>()) {}

FileService::FileService(std::shared_ptr<StoreVersion> version)
    : version_(std::move(version)), fileMetaDataMap(version_->index) {}

// A reference member cannot be rebound, so it is bound here to the index of the version just taken
// over, which version_ now keeps alive.
FileService::FileService(FileService&& other) noexcept
    : version_(std::move(other.version_)), fileMetaDataMap(version_->index) {}

std::string FileService::refusal(const std::string& key, const std::string& value) {
  return storeRefusal(key, value);
}

std::string FileService::getFilePath(const std::string& key) { return shardFileName(key); }

bool FileService::writeToFile(const std::string& path, const std::string& line) {
  if (path == version_->log.name()) return version_->log.append(line);
  return MetadataLog(version_->dirFd(), path).append(line);
}

FileService::ValueRead FileService::readValue(const std::string& key) { return version_->readValue(key); }

FileService::ValueRead FileService::readRecord(const std::string& key, const FileMetaData& record) {
  // AT_FDCWD resolves the shard's name against the process's working directory at the time of the
  // call, not against any version's directory.
  return readShardRecord(AT_FDCWD, key, record);
}

std::string FileService::getValue(const std::string& key) {
  ValueRead read = readValue(key);
  return read.found() ? std::move(read.value) : std::string();
}

std::optional<uint64_t> FileService::appendRecord(const std::string& key, const std::string& value) {
  return appendShardRecord(AT_FDCWD, key, value);
}

int FileService::commitRecord(const std::string& key, uint64_t valueOffset, size_t valueSize) {
  return version_->commitAlone({{&key, valueOffset, valueSize}}) ? 1 : 0;
}

int FileService::commitRecords(const std::vector<RecordToCommit>& records) {
  return version_->commitAlone(records) ? 1 : 0;
}

int FileService::pushKeyFile(const std::string& key, const std::string& value) {
  return version_->storeAlone(key, value) ? 1 : 0;
}

int FileService::popKeyFile(const std::string& key) {
  std::optional<FileMetaData> record = fileMetaDataMap.find(key);
  if (!record) return 0;
  // find gave a copy, so the index still holds the live record if the line below cannot be
  // written.
  record->deleted = true;
  // The log leaves no part of a failed line, so the key stays live on disk
  // as it does here.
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
    // A line without a blank is all key, with an empty value. A key given twice keeps its last
    // value.
    std::string fileValue = blank == std::string::npos ? "" : line.substr(blank + 1);
    config[fileKey] = readSettingValue(fileKey, fileValue);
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
  // Without a record nothing is written, so this overload cannot state a deletion; popKeyFile
  // passes its marked copy to the other one.
  return record && putMetaData(key, *record);
}

bool FileService::putMetaData(const std::string& key, const FileMetaData& record) {
  return version_->appendLine(key, record);
}

bool FileService::getMetaData(std::string* error, bool checkShards) { return version_->load(error, checkShards); }
