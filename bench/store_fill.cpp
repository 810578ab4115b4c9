// Writes a large store for the store tool's benchmark, in the store's own
// format, far faster than one put at a time: buffered appends to every shard
// and to metadata.txt, the shard names and the metadata lines made by the
// store's own code.
//
//   store_fill DIR KEYS VERSIONS [--live-only] [--none-deleted] [--key-bytes N]
//                                [--value-bytes N] [--pairs FILE]
//
// Keys are 16 bytes ("key" and 13 digits), values 64 bytes, unless given
// (keys of 4 to 24 bytes, values of 1 to 255). Every key is stored VERSIONS
// times, round by round, and then every tenth key (k % 10 == 9) is deleted.
// With --live-only the store instead holds each key that would stay live
// once, with its last value: the store that compacting the full history
// must give, byte for byte. With --none-deleted no key is deleted. With --pairs, the live pairs also go to FILE as
// the commands of another store's bulk protocol (RESP "SET key value"), so
// that it can be given the same pairs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "KVStorage.h"
#include "store/format/MetadataLine.h"

namespace {

int keyBytes = 16;
int valueBytes = 64;

std::string keyOf(long k) {
  char key[32];
  std::snprintf(key, sizeof(key), "key%0*ld", keyBytes - 3, k);
  return key;
}

// The version and the key's number, cut or padded to the value's length.
std::string valueOf(long k, long version) {
  char value[64];
  std::snprintf(value, sizeof(value), "v%05ld-%013ld-", version, k);
  std::string text = value;
  text.resize(static_cast<size_t>(valueBytes), static_cast<char>('a' + (k + version) % 26));
  return text;
}

// One RESP command "SET key value".
std::string setCommand(const std::string& key, const std::string& value) {
  return "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$" +
         std::to_string(value.size()) + "\r\n" + value + "\r\n";
}

bool noneDeleted = false;

bool deleted(long k) { return !noneDeleted && k % 10 == 9; }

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
  void remember(const std::string& key) { offsets_[key] = shardOf(key).length - static_cast<uint64_t>(valueBytes); }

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
    std::fprintf(stderr,
                 "usage: store_fill DIR KEYS VERSIONS [--live-only] [--none-deleted] [--key-bytes N] "
                 "[--value-bytes N] [--pairs FILE]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long keys = std::atol(argv[2]);
  const long versions = std::atol(argv[3]);
  bool liveOnly = false;
  const char* pairsPath = nullptr;
  for (int i = 4; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--live-only") == 0) {
      liveOnly = true;
    } else if (std::strcmp(argv[i], "--none-deleted") == 0) {
      noneDeleted = true;
    } else if (std::strcmp(argv[i], "--key-bytes") == 0 && hasValue) {
      keyBytes = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--value-bytes") == 0 && hasValue) {
      valueBytes = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--pairs") == 0 && hasValue) {
      pairsPath = argv[++i];
    } else {
      std::fprintf(stderr, "store_fill: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // The key's digits must hold every key number; the value, its stamp.
  if (keyBytes < 4 || keyBytes > 24 || valueBytes < 1 || valueBytes > 255 ||
      std::to_string(keys > 0 ? keys - 1 : 0).size() > static_cast<size_t>(keyBytes - 3)) {
    std::fprintf(stderr, "store_fill: keys of %d bytes cannot number %ld keys, or values of %d bytes are out of range\n",
                 keyBytes, keys, valueBytes);
    return 2;
  }
  FILE* pairs = nullptr;
  if (pairsPath != nullptr) {
    pairs = std::fopen(pairsPath, "w");
    if (pairs == nullptr) {
      std::perror(pairsPath);
      return 1;
    }
    std::setvbuf(pairs, nullptr, _IOFBF, 1 << 20);
  }
  {
    Store store(dir);
    if (liveOnly) {
      for (long k = 0; k < keys; ++k) {
        if (!deleted(k)) store.put(keyOf(k), valueOf(k, versions - 1));
      }
    } else {
      for (long version = 0; version < versions; ++version) {
        for (long k = 0; k < keys; ++k) {
          store.put(keyOf(k), valueOf(k, version));
          if (version == versions - 1 && deleted(k)) store.remember(keyOf(k));
        }
      }
      for (long k = 0; k < keys; ++k) {
        if (deleted(k)) store.del(keyOf(k), valueBytes, store.lastOffset(keyOf(k)));
      }
    }
  }
  if (pairs != nullptr) {
    for (long k = 0; k < keys; ++k) {
      if (deleted(k)) continue;
      const std::string command = setCommand(keyOf(k), valueOf(k, versions - 1));
      if (std::fwrite(command.data(), 1, command.size(), pairs) != command.size()) {
        std::perror(pairsPath);
        return 1;
      }
    }
    if (std::fclose(pairs) != 0) {
      std::perror(pairsPath);
      return 1;
    }
  }
  return 0;
}
