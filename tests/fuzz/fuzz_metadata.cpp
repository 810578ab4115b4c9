// Arbitrary bytes as "metadata.txt". Checks:
//  - getMetaData loads exactly the well-formed whole lines, the last line of
//    each key winning (a reading of its own, below);
//  - getValue of a loaded key, with the same bytes as its shard file, gives
//    the recorded bytes when the file holds them and nothing otherwise;
//  - a second instance loaded the same way stores a fresh key, and a third
//    instance loaded afterwards agrees with the first one's records plus the
//    new key: the store and a reload agree. A torn last line (no line feed)
//    is loaded by neither, whatever it holds.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "FuzzTree.h"
#include "KVStorage.h"

namespace {

struct Rec {
  int32_t size;
  uint64_t offset;
  bool deleted;
  bool operator==(const Rec& o) const { return size == o.size && offset == o.offset && deleted == o.deleted; }
  bool operator!=(const Rec& o) const { return !(*this == o); }
};

using Index = std::map<std::string, Rec>;

// A non-empty run of decimal digits no larger than `max`.
std::optional<uint64_t> decimal(const std::string& text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  size_t significant = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (significant > 0 || c != '0') ++significant;
    if (significant > 20) return std::nullopt;  // beyond any field, leading zeros aside
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<uint64_t>(value);
}

bool parseLine(const std::string& line, std::string& key, Rec& rec) {
  if (line.size() > 65535) return false;  // more than the loader holds at once
  size_t a = line.find(':');
  if (a == std::string::npos) return false;
  size_t b = line.find(':', a + 1);
  if (b == std::string::npos) return false;
  size_t c = line.find(':', b + 1);
  if (c == std::string::npos) return false;
  key = line.substr(0, a);
  if (key.size() > 255) return false;
  auto size = decimal(line.substr(a + 1, b - a - 1), 255);  // no value is longer
  auto offset = decimal(line.substr(b + 1, c - b - 1), UINT64_MAX);
  if (!size || !offset) return false;
  rec = Rec{static_cast<int32_t>(*size), *offset, line.substr(c + 1) != "0"};
  return true;
}

// The index of the whole lines of `text`; what follows the last line feed is
// torn and left out.
Index expectedIndex(const std::string& text) {
  Index index;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string key;
    Rec rec;
    if (parseLine(text.substr(start, end - start), key, rec)) index[key] = rec;
  }
  return index;
}

// What the service's index holds, in the oracle's terms: its live keys'
// records, and of the keys `want` has as deleted those it knows as deleted
// (it keeps no record of them, only that they are), whose count must match.
Index indexOf(const FileService& service, const Index& want, const std::string& who) {
  Index index;
  service.fileMetaDataMap.forEach([&](std::string_view key, const FileMetaData& record) {
    if (record.deleted) kvfuzz::fail(who + ": the live record of " + kvfuzz::shown(std::string(key)) + " is deleted");
    index[std::string(key)] = Rec{record.val_size, record.offset, record.deleted};
  });
  uint64_t deleted = 0;
  for (const auto& [key, rec] : want) {
    if (!rec.deleted) continue;
    ++deleted;
    if (service.fileMetaDataMap.isDeleted(key)) index[key] = rec;
  }
  if (service.stats().deletedKeys != deleted) {
    kvfuzz::fail(who + ": " + std::to_string(service.stats().deletedKeys) + " deleted keys counted, expected " +
                 std::to_string(deleted));
  }
  return index;
}

std::string show(const Index& index) {
  std::string out;
  for (const auto& [k, r] : index) {
    out += " " + kvfuzz::shown(k) + "=" + std::to_string(r.size) + ":" + std::to_string(r.offset) + ":" +
           (r.deleted ? "1" : "0");
  }
  return out;
}

void expectIndex(const Index& got, const Index& want, const std::string& who, const std::string& text) {
  if (got != want) {
    kvfuzz::fail(who + " for metadata " + kvfuzz::shown(text) + ":\n  got     " + show(got) + "\n  expected" +
                 show(want));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kvfuzz::enterScratchTree(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::clearWorkingDir();
  kvfuzz::writeBytes(kMetadataPath, data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);

  const Index want = expectedIndex(text);
  FileService first;
  first.getMetaData();
  const Index loaded = indexOf(first, want, "first load");
  expectIndex(loaded, want, "first load", text);

  // Values of a few loaded keys, with the input's bytes as their shard files.
  std::set<std::string> shards;
  size_t checked = 0;
  for (const auto& [key, rec] : loaded) {
    if (checked++ == 8) break;
    const std::string path = first.getFilePath(key);
    if (shards.insert(path).second) kvfuzz::writeBytes(path.c_str(), data, size);
    // The value only when the key's bytes stand in front of it and it holds
    // no zero byte (no stored value does): anything else is not the key's
    // record, and reads as no value.
    std::string expected;
    if (!rec.deleted && rec.offset <= size && static_cast<uint64_t>(rec.size) <= size - rec.offset &&
        rec.offset >= key.size() && text.compare(rec.offset - key.size(), key.size(), key) == 0) {
      expected = text.substr(rec.offset, rec.size);
      if (expected.find('\0') != std::string::npos) expected.clear();
    }
    const std::string got = first.getValue(key);
    if (got != expected) {
      kvfuzz::fail("getValue of " + kvfuzz::shown(key) + " over the shard " + kvfuzz::shown(text) + " gave " +
                   kvfuzz::shown(got) + ", expected " + kvfuzz::shown(expected));
    }
  }

  std::string fresh = "fresh";
  while (loaded.count(fresh) != 0) fresh += "+";
  const std::string value = "value of " + fresh;

  FileService second;
  second.getMetaData();
  expectIndex(indexOf(second, want, "second load"), want, "second load", text);
  if (second.pushKeyFile(fresh, value) != 1) kvfuzz::fail("storing " + fresh + " failed");
  Index stored = want;
  const std::optional<FileMetaData> found = second.fileMetaDataMap.find(fresh);
  if (!found) kvfuzz::fail("the stored key " + fresh + " has no record");
  const FileMetaData record = *found;
  stored[fresh] = Rec{record.val_size, record.offset, record.deleted};
  expectIndex(indexOf(second, stored, "after the store"), stored, "after the store", text);
  // The file: its whole lines as they were, then the new line.
  const std::string lines = text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  const std::string line = fresh + ":" + std::to_string(record.val_size) + ":" + std::to_string(record.offset) + ":0\n";
  std::ifstream file(kMetadataPath, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (after != lines + line) {
    kvfuzz::fail("metadata " + kvfuzz::shown(text) + " became " + kvfuzz::shown(after) + " after the store");
  }
  if (record.deleted || record.val_size != static_cast<int32_t>(value.size())) {
    kvfuzz::fail("the record of the stored key is wrong");
  }

  FileService third;
  third.getMetaData();
  expectIndex(indexOf(third, stored, "reload"), stored, "reload after the store", text);
  if (third.getValue(fresh) != value) kvfuzz::fail("the reload reads " + kvfuzz::shown(third.getValue(fresh)));
  return 0;
}
