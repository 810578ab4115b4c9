#include "StoreTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "store/DirectoryLock.h"
#include "JsonBytes.h"
#include "KVStorage.h"
#include "Printable.h"
#include "store/StoreFiles.h"
#include "StoreIndex.h"
#include "store/StoreWriter.h"
#include "StoreValues.h"
#include "store/TestHooks.h"

namespace storetool {

namespace {

using Pair = std::pair<std::string, std::string>;

bool enter(const std::string& dir, const char* command, std::ostream& err) {
  if (::chdir(dir.c_str()) == 0) return true;
  err << command << ": cannot enter " << dir << ": " << std::strerror(errno) << "\n";
  return false;
}

// One input line as a pair; false with `why` when it is not one.
bool parsePair(const std::string& line, Pair& pair, std::string& why) {
  nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    why = "not a JSON object";
    return false;
  }
  for (const auto& item : object.items()) {
    const std::string& name = item.key();
    if (name != "key" && name != "value" && name != "key_base64" && name != "value_base64") {
      why = "unknown member \"" + name + "\"";
      return false;
    }
  }
  auto key = getBytes(object, "key", why);
  if (!key) return false;
  auto value = getBytes(object, "value", why);
  if (!value) return false;
  why = FileService::refusal(*key, *value);
  if (!why.empty()) return false;
  pair = {std::move(*key), std::move(*value)};
  return true;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Reads every pair of `in`; false after reporting each bad line.
bool readPairs(std::istream& in, std::vector<Pair>& pairs, std::ostream& err) {
  bool good = true;
  std::string line, why;
  for (uint64_t number = 1; std::getline(in, line); ++number) {
    if (blank(line)) continue;
    Pair pair;
    if (parsePair(line, pair, why)) {
      pairs.push_back(std::move(pair));
    } else {
      err << "load: line " << number << ": " << why << "\n";
      good = false;
    }
  }
  if (in.bad()) {
    err << "load: cannot read the input\n";
    good = false;
  }
  return good;
}

// The store's files as they were before the load, to take back a load that
// failed half-way: each file cut back to its length, a new one removed. A
// torn last line of metadata.txt, which the first put cuts off, comes back as
// torn text of the same length: the loader skips it just the same.
class Snapshot {
 public:
  Snapshot() {
    for (int shard = -29; shard <= 29; ++shard) remember(std::to_string(shard) + ".txt");
    remember(kMetadataPath);
  }
  // True when the directory held none of the store's files.
  bool empty() const {
    for (const auto& [name, length] : lengths_) {
      if (length >= 0) return false;
    }
    return true;
  }
  void restore() const {
    for (const auto& [name, length] : lengths_) {
      struct stat st;
      if (::lstat(name.c_str(), &st) != 0) continue;
      if (length < 0) {
        ::unlink(name.c_str());
      } else if (S_ISREG(st.st_mode) && st.st_size > length && ::truncate(name.c_str(), length) != 0) {
        // Nothing more can be done for this file; the lengths of the others still come back.
      }
    }
  }

 private:
  void remember(const std::string& name) {
    struct stat st;
    lengths_[name] = ::stat(name.c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::map<std::string, off_t> lengths_;  // -1: the file did not exist
};

bool makeDirectory(const std::string& dir, std::ostream& err) {
  if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return true;
  err << "load: cannot make " << dir << ": " << std::strerror(errno) << "\n";
  return false;
}

// Stores the pairs one put at a time, after what the store holds.
// False with `failure` at the first pair that cannot be stored.
bool storeOneByOne(FileService& store, const std::vector<Pair>& pairs, std::string& failure) {
  // Only this load's own records are wanted in memory.
  store.fileMetaDataMap.clear();
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (testhooks::writeFails(i + 1) || store.pushKeyFile(pairs[i].first, pairs[i].second) != 1) {
      failure = "cannot store key " + quoted(pairs[i].first);
      return false;
    }
    // Not needed again: each record is written once and the index is the
    // files' business after this.
    store.fileMetaDataMap.forget(pairs[i].first);
  }
  return true;
}

// Stores the pairs into a directory that holds no store yet, in one buffered
// pass with the bytes the puts would leave (StoreWriter). False with
// `failure` as storeOneByOne.
bool storeIntoEmpty(const std::vector<Pair>& pairs, std::string& failure) {
  const int dirFd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    failure = std::string("cannot open the data directory: ") + std::strerror(errno);
    return false;
  }
  bool stored = true;
  {
    StoreWriter writer(dirFd);
    for (size_t i = 0; stored && i < pairs.size(); ++i) {
      if (testhooks::writeFails(i + 1) || !writer.add(pairs[i].first, pairs[i].second)) {
        failure = "cannot store key " + quoted(pairs[i].first) + (writer.error().empty() ? "" : ": " + writer.error());
        stored = false;
      }
    }
    if (stored && !writer.finish()) {
      failure = "cannot write the store: " + writer.error();
      stored = false;
    }
  }
  ::close(dirFd);
  return stored;
}

}  // namespace

int dumpStore(const std::string& dir, std::ostream& out, std::ostream& err) {
  if (!enter(dir, "dump", err)) return 1;
  std::string why;
  StoreIndex index;
  // A metadata file that cannot be read is not an empty store.
  if (!index.load(kMetadataPath, &why)) {
    err << "dump: metadata.txt cannot be read: " << why << "\n";
    return 1;
  }
  int status = 0;
  const std::vector<StoreIndex::Entry> live = index.liveInOrder();
  const LiveValues values(live);
  std::string key;
  std::string_view value;
  for (size_t i = 0; i < live.size(); ++i) {
    key.assign(live[i].key);
    if (!values.get(i, value, why)) {
      err << "dump: cannot read key " << quoted(key) << ": " << why << "\n";
      status = 1;
      continue;
    }
    nlohmann::json pair = nlohmann::json::object();
    putBytes(pair, "key", key);
    putBytes(pair, "value", std::string(value));
    out << pair.dump() << '\n';
  }
  out.flush();
  if (!out) {
    err << "dump: cannot write the output\n";
    return 1;
  }
  return status;
}

int loadStore(const std::string& dir, std::istream& in, std::ostream& out, std::ostream& err) {
  std::vector<Pair> pairs;
  // Everything is read and checked before the store is touched.
  if (!readPairs(in, pairs, err)) {
    err << "load: refused; nothing stored\n";
    return 1;
  }
  if (!makeDirectory(dir, err)) return 1;
  DirectoryLock lock(dir);
  if (!lock.held()) {
    err << "load: refused: " << lock.error() << "\n";
    return 1;
  }
  if (!enter(dir, "load", err)) return 1;
  std::string why;
  FileService store;
  if (!store.getMetaData(&why)) {
    err << "load: refused: metadata.txt cannot be read: " << why << "\n";
    return 1;
  }
  const Snapshot before;
  std::string failure;
  // Into an empty directory, the bytes the puts would write, in one pass.
  const bool stored = before.empty() ? storeIntoEmpty(pairs, failure) : storeOneByOne(store, pairs, failure);
  if (!stored) {
    err << "load: " << failure << "; taking back this load\n";
    before.restore();
    return 1;
  }
  int dirFd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool flushed = dirFd >= 0 && !testhooks::stepFails("flush") && flushDirectory(dirFd, why);
  if (dirFd >= 0) ::close(dirFd);
  if (!flushed) {
    err << "load: cannot flush the store to disk: " << why << "; taking back this load\n";
    before.restore();
    return 1;
  }
  out << "loaded " << pairs.size() << " pairs into " << dir << "\n";
  return 0;
}

}  // namespace storetool
