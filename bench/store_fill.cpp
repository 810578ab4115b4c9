// Writes a large store for the store tool's benchmark, in the store's own
// format, far faster than one put at a time: buffered appends to every shard
// and to metadata.txt, the shard names and the metadata lines made by the
// store's own code.
//
//   store_fill DIR KEYS VERSIONS [--live-only]
//
// Keys are 16 bytes ("key" and 13 digits), values 64 bytes. Every key is
// stored VERSIONS times, round by round, and then every tenth key (k % 10 ==
// 9) is deleted. With --live-only the store instead holds each key that
// would stay live once, with its last value: the store that compacting the
// full history must give, byte for byte.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "KVStorage.h"
#include "store/MetadataLine.h"

namespace {

std::string keyOf(long k) {
  char key[32];
  std::snprintf(key, sizeof(key), "key%013ld", k);
  return key;
}

std::string valueOf(long k, long version) {
  char value[65];
  std::snprintf(value, sizeof(value), "v%05ld-%013ld-", version, k);
  std::string text = value;
  text.resize(64, static_cast<char>('a' + (k + version) % 26));
  return text;
}

bool deleted(long k) { return k % 10 == 9; }

// An append-only file with a large buffer and its length so far.
struct Appender {
  FILE* file = nullptr;
  uint64_t length = 0;
};

class Store {
 public:
  explicit Store(const std::string& dir) : dir_(dir) {
    metadata_ = open(kMetadataPath);
  }
  ~Store() {
    for (auto& [name, appender] : shards_) close(appender);
    close(metadata_);
  }
  void put(const std::string& key, const std::string& value) {
    Appender& shard = shardOf(key);
    write(shard, key);
    MetadataLine line{key, static_cast<int32_t>(value.size()), shard.length, false};
    write(shard, value);
    write(metadata_, formatMetadataLine(line));
  }
  void del(const std::string& key, int32_t size, uint64_t offset) {
    write(metadata_, formatMetadataLine(MetadataLine{key, size, offset, true}));
  }
  uint64_t lastOffset(const std::string& key) { return offsets_[key]; }
  void remember(const std::string& key) { offsets_[key] = shardOf(key).length - 64; }

 private:
  Appender open(const std::string& name) {
    Appender appender;
    appender.file = std::fopen((dir_ + "/" + name).c_str(), "w");
    if (!appender.file) {
      std::perror(name.c_str());
      std::exit(1);
    }
    std::setvbuf(appender.file, nullptr, _IOFBF, 1 << 20);
    return appender;
  }
  static void close(Appender& appender) {
    if (std::fclose(appender.file) != 0) {
      std::perror("close");
      std::exit(1);
    }
  }
  static void write(Appender& appender, const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), appender.file) != bytes.size()) {
      std::perror("write");
      std::exit(1);
    }
    appender.length += bytes.size();
  }
  Appender& shardOf(const std::string& key) {
    std::string name = naming_.getFilePath(key);
    auto it = shards_.find(name);
    if (it == shards_.end()) it = shards_.emplace(name, open(name)).first;
    return it->second;
  }

  std::string dir_;
  FileService naming_;
  Appender metadata_;
  std::map<std::string, Appender> shards_;
  std::map<std::string, uint64_t> offsets_;  // last value's offset of keys to delete
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: store_fill DIR KEYS VERSIONS [--live-only]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long keys = std::atol(argv[2]);
  const long versions = std::atol(argv[3]);
  const bool liveOnly = argc > 4 && std::strcmp(argv[4], "--live-only") == 0;
  Store store(dir);
  if (liveOnly) {
    for (long k = 0; k < keys; ++k) {
      if (!deleted(k)) store.put(keyOf(k), valueOf(k, versions - 1));
    }
    return 0;
  }
  for (long version = 0; version < versions; ++version) {
    for (long k = 0; k < keys; ++k) {
      store.put(keyOf(k), valueOf(k, version));
      if (version == versions - 1 && deleted(k)) store.remember(keyOf(k));
    }
  }
  for (long k = 0; k < keys; ++k) {
    if (deleted(k)) store.del(keyOf(k), 64, store.lastOffset(keyOf(k)));
  }
  return 0;
}
