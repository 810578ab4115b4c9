#include "StoreIndex.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "MetadataReader.h"

namespace storetool {

namespace {

// Threads of a load. Each reads the whole file, so more than a few would
// spend their time reading what they drop.
size_t loaderThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

}  // namespace

size_t StoreIndex::partOf(const std::string& key) const {
  // The high bits: the maps pick their buckets from the low ones.
  return (std::hash<std::string>{}(key) >> 48) % parts_.size();
}

bool StoreIndex::load(const char* path, std::string* error) {
  parts_.assign(loaderThreads(), Part());
  std::vector<std::string> errors(parts_.size());
  std::vector<char> failed(parts_.size(), 0);
  auto loadPart = [&](size_t part) {
    MetadataReader reader(path);
    Part& records = parts_[part];
    std::string key;
    const bool read = forEachWellFormedLine(reader, [&](const MetadataLine& parsed) {
      key.assign(parsed.key);
      if (partOf(key) != part) return;
      IndexRecord& record = records[key];
      record.offset = parsed.offset;
      record.val_size = parsed.val_size;
      record.deleted = parsed.deleted;
    });
    if (!read) {
      failed[part] = 1;
      errors[part] = reader.error();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t part = 1; part < parts_.size(); ++part) helpers.emplace_back(loadPart, part);
  loadPart(0);
  for (auto& helper : helpers) helper.join();
  for (size_t part = 0; part < parts_.size(); ++part) {
    if (!failed[part]) continue;
    if (error != nullptr) *error = errors[part];
    return false;
  }
  return true;
}

std::vector<StoreIndex::Entry> StoreIndex::liveInOrder() const {
  std::vector<Entry> entries;
  entries.reserve(liveKeys());
  for (const Part& part : parts_) {
    for (const auto& [key, record] : part) {
      if (!record.deleted) entries.push_back({&key, &record});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return *a.key < *b.key; });
  return entries;
}

uint64_t StoreIndex::liveKeys() const {
  uint64_t live = 0;
  for (const Part& part : parts_) {
    for (const auto& [key, record] : part) live += record.deleted ? 0 : 1;
  }
  return live;
}

uint64_t StoreIndex::deletedKeys() const {
  uint64_t deleted = 0;
  for (const Part& part : parts_) {
    for (const auto& [key, record] : part) deleted += record.deleted ? 1 : 0;
  }
  return deleted;
}

}  // namespace storetool
