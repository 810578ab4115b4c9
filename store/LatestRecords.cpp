#include "store/LatestRecords.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>

#include "store/MetadataReader.h"

namespace {

// Below this, a file is loaded by the calling thread alone: starting
// threads would cost more than the lookups they share out.
constexpr off_t kThreadedLoadBytes = 4 * 1024 * 1024;

// Threads of a load of `path`. Each reads the whole file (from the page
// cache after the first), so past eight they would spend their time on
// lines they drop.
size_t loaderThreads(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || st.st_size < kThreadedLoadBytes) return 1;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 8);
}

}  // namespace

size_t LatestRecords::partOf(uint64_t hash) const {
  // The high bits: the tables pick their slots from the low ones.
  return (hash >> 48) % parts_.size();
}

bool LatestRecords::load(const char* path, std::string* error, uint64_t length) {
  parts_.assign(loaderThreads(path), KeyTable());
  std::vector<std::string> errors(parts_.size());
  std::vector<char> failed(parts_.size(), 0);
  std::vector<uint64_t> live(parts_.size(), 0);
  auto loadPart = [&](size_t part) {
    MetadataReader reader(path, 0, length);
    KeyTable& records = parts_[part];
    // The hash of the line's key, taken by `wanted`, which is asked right
    // before `keep` about the same line.
    uint64_t hash = 0;
    auto wanted = [&](std::string_view key) {
      hash = std::hash<std::string_view>{}(key);
      return partOf(hash) == part;
    };
    auto keep = [&](const MetadataLine& parsed) {
      IndexRecord& record = records.at(parsed.key, hash);
      record.offset = parsed.offset;
      record.val_size = parsed.val_size;
      record.deleted = parsed.deleted;
    };
    if (!forEachWellFormedLine(reader, keep, wanted)) {
      failed[part] = 1;
      errors[part] = reader.error();
    }
    records.forEach([&](std::string_view, const IndexRecord& record) { live[part] += record.deleted ? 0 : 1; });
    if (part == 0) {  // every part reads every line
      lines_ = reader.lines();
      tornBytes_ = reader.tornBytes();
    }
  };
  std::vector<std::thread> helpers;
  size_t started = 1;
  try {
    for (; started < parts_.size(); ++started) helpers.emplace_back(loadPart, started);
  } catch (const std::system_error&) {
    // No thread to be had: the parts left are loaded here, one by one.
  }
  loadPart(0);
  for (size_t part = started; part < parts_.size(); ++part) loadPart(part);
  for (auto& helper : helpers) helper.join();
  keys_ = live_ = 0;
  for (size_t part = 0; part < parts_.size(); ++part) {
    keys_ += parts_[part].size();
    live_ += live[part];
  }
  for (size_t part = 0; part < parts_.size(); ++part) {
    if (!failed[part]) continue;
    if (error != nullptr) *error = errors[part];
    return false;
  }
  return true;
}
