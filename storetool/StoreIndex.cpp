#include "StoreIndex.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "MetadataReader.h"

namespace storetool {

namespace {

// Threads of a load. Each reads the whole file (from the page cache after
// the first), so past eight they would spend their time on lines they drop.
size_t loaderThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 8);
}

// Bytes `from` to `from` + 8 of the key, zero-padded, as a big-endian number:
// numbers compare as the bytes do (unsigned, as std::string compares).
uint64_t headOf(std::string_view key, size_t from) {
  uint64_t head = 0;
  for (size_t i = from; i < from + 8; ++i) {
    head = (head << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  }
  return head;
}

}  // namespace

size_t StoreIndex::partOf(uint64_t hash) const {
  // The high bits: the tables pick their slots from the low ones.
  return (hash >> 48) % parts_.size();
}

bool StoreIndex::load(const char* path, std::string* error) {
  parts_.assign(loaderThreads(), Part());
  std::vector<std::string> errors(parts_.size());
  std::vector<char> failed(parts_.size(), 0);
  std::vector<uint64_t> live(parts_.size(), 0);
  auto loadPart = [&](size_t part) {
    MetadataReader reader(path);
    Part& records = parts_[part];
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
    const bool read = forEachWellFormedLine(reader, keep, wanted);
    if (!read) {
      failed[part] = 1;
      errors[part] = reader.error();
    }
    records.forEach([&](std::string_view, const IndexRecord& record) { live[part] += record.deleted ? 0 : 1; });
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
  live_ = deleted_ = 0;
  for (size_t part = 0; part < parts_.size(); ++part) {
    live_ += live[part];
    deleted_ += parts_[part].size() - live[part];
  }
  for (size_t part = 0; part < parts_.size(); ++part) {
    if (!failed[part]) continue;
    if (error != nullptr) *error = errors[part];
    return false;
  }
  return true;
}

std::vector<StoreIndex::Entry> StoreIndex::liveInOrder() const {
  std::vector<Entry> entries;
  entries.reserve(live_);
  for (const Part& part : parts_) {
    part.forEach([&](std::string_view key, const IndexRecord& record) {
      if (!record.deleted) entries.push_back({{headOf(key, 0), headOf(key, 8)}, key, record});
    });
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    return a.key < b.key;  // a tie says nothing: "a" and "a\0" share their head
  });
  return entries;
}

}  // namespace storetool
