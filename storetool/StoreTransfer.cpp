#include "StoreTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "JsonBytes.h"
#include "Printable.h"
#include "StagedStore.h"
#include "StoreCheck.h"
#include "StoreIndex.h"
#include "base/TestHooks.h"
#include "store/StoreVersion.h"
#include "store/directory/StoreDirectory.h"
#include "store/directory/StoreWriter.h"
#include "store/format/RegularFile.h"
#include "store/format/StoreFileNames.h"

namespace storetool {

namespace {

using Pair = std::pair<std::string, std::string>;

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
  why = storeRefusal(*key, *value);
  if (!why.empty()) return false;
  // The call schema's key and value are text: the server can neither
  // receive such a key nor send such a value back.
  if (!isUtf8(*key)) why = "key is not UTF-8 text; the server cannot receive it";
  else if (!isUtf8(*value)) why = "value is not UTF-8 text; the server cannot send it back";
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

bool makeDirectory(const std::string& dir, std::ostream& err) {
  if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return true;
  err << "load: cannot make " << dir << ": " << std::strerror(errno) << "\n";
  return false;
}

// Stores the pairs one put at a time, after what the store holds.
// False with `failure` at the first pair that cannot be stored.
bool storeOneByOne(StoreVersion& store, const std::vector<Pair>& pairs, std::string& failure) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (testhooks::writeFails(i + 1) || !store.storeAlone(pairs[i].first, pairs[i].second)) {
      failure = "cannot store key " + quoted(pairs[i].first);
      return false;
    }
    // Not needed again: each record is written once and the index is the
    // files' business after this.
    store.index.forget(pairs[i].first);
  }
  return true;
}

// Stores the pairs into the empty directory `dirFd` in one buffered pass
// with the bytes the puts would leave (StoreWriter). False with `failure`
// as storeOneByOne.
bool storeIntoEmpty(int dirFd, const std::vector<Pair>& pairs, std::string& failure) {
  StoreWriter writer(dirFd);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (testhooks::writeFails(i + 1) || !writer.add(pairs[i].first, pairs[i].second)) {
      failure = "cannot store key " + quoted(pairs[i].first) + (writer.error().empty() ? "" : ": " + writer.error());
      return false;
    }
  }
  if (!writer.finish()) {
    failure = "cannot write the store: " + writer.error();
    return false;
  }
  return true;
}

// Copies the rest of `from` to the end of `to`: in the kernel where it can
// (a clone on file systems that share blocks), through a buffer where it
// cannot. False with errno set.
bool copyAll(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n == 0) return true;
    if (n > 0 || errno == EINTR) continue;
    // Both positions moved alike so far: the buffer goes on from there.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return false;
  }
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, block.data(), block.size());
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || !writeAll(to, block.data(), static_cast<size_t>(n))) return false;
  }
}

// Copies the store file `name` of the working directory into `toFd` byte
// for byte; false with `failure`.
bool copyStoreFile(const std::string& name, int toFd, std::string& failure) {
  RegularFile from = RegularFile::openForReading(name);
  if (!from.ok()) {
    failure = "cannot copy " + name + ": " + from.error();
    return false;
  }
  const int to = ::openat(toFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool copied = to >= 0 && copyAll(from.get(), to);
  if (!copied) failure = "cannot copy " + name + ": " + std::strerror(errno);
  if (to >= 0 && ::close(to) != 0 && copied) {
    failure = "cannot copy " + name + ": " + std::strerror(errno);
    copied = false;
  }
  return copied;
}

// Into a store that holds records: a copy of its files in the staging
// directory, then one put per pair after what they hold.
bool storeAfterCopy(const std::vector<std::string>& storeFiles, int stagingFd, const std::vector<Pair>& pairs,
                    std::string& failure) {
  for (const std::string& name : storeFiles) {
    if (!copyStoreFile(name, stagingFd, failure)) return false;
  }
  if (::fchdir(stagingFd) != 0) {
    failure = std::string("cannot enter the staging directory: ") + std::strerror(errno);
    return false;
  }
  StoreVersion store;
  return storeOneByOne(store, pairs, failure);
}

// False after saying why when the directory must not take a load: the
// directory is swapped as a whole, so nothing but the store may be in it,
// and a metadata file that cannot be read is not an empty store.
bool loadable(const StagedStore& staged, const DirectoryListing& listing, std::ostream& err) {
  if (!listing.unexpected.empty()) {
    err << "load: refused: " << staged.path()
        << (listing.storeFiles.empty() ? " is not a store: it holds no metadata.txt and no shard file, only other files:"
                                       : " holds files that are not the store's:");
    for (const auto& name : listing.unexpected) err << " " << quoted(name);
    err << "\n";
    return false;
  }
  std::string why;
  if (isDanglingLink(kMetadataFileName)) {
    why = kDanglingLinkError;
  } else {
    RegularFile metadata = RegularFile::openForReading(kMetadataFileName);
    if (metadata.state() == RegularFile::State::Failed) why = metadata.error();
  }
  if (!why.empty()) {
    err << "load: refused: metadata.txt cannot be read: " << why << "\n";
    return false;
  }
  return true;
}

}  // namespace

int dumpStore(const std::string& dir, bool skipDamaged, std::ostream& out, std::ostream& err) {
  // One version of the store, though a server may compact it meanwhile.
  StoreSnapshot snapshot;
  std::string why;
  if (!snapshot.open(dir, why)) {
    err << "dump: " << why << "\n";
    return 1;
  }
  StoreIndex index;
  ServableRecords servable;
  // Exactly what compaction would keep: every record that a server serves
  // as it was stored, a key whose latest line's record is not whole by its
  // earlier record, as the server serves it.
  const CheckReport report = checkStore(index, &servable, &snapshot);
  if (!report.metadataError.empty()) {
    err << "dump: metadata.txt cannot be read: " << report.metadataError << "\n";
    return 1;
  }
  if (!report.isStore()) {
    err << "dump: refused: " << notAStore(report, dir) << "\n";
    return 1;
  }
  for (const DamagedRecord& record : report.damaged) {
    err << "dump: " << (skipDamaged ? "skipping" : "cannot reproduce") << " key " << quoted(record.key) << " ("
        << record.shard << " at " << record.offset << "): " << record.why << "\n";
  }
  // As a server serves them: nothing is lost that the server still has.
  for (const EarlierRecord& record : report.servedEarlier) {
    err << takingEarlier("dump", record, "dumping", "left out") << "\n";
  }
  std::string key, value;
  for (const ServableRecords::Record& record : servable.records) {
    key.assign(record.key);
    value.assign(servable.value(record));
    nlohmann::json pair = nlohmann::json::object();
    putBytes(pair, "key", key);
    putBytes(pair, "value", value);
    out << pair.dump() << '\n';
  }
  out.flush();
  if (!out) {
    err << "dump: cannot write the output\n";
    return 1;
  }
  if (!report.damaged.empty() && !skipDamaged) {
    err << "dump: " << report.damaged.size()
        << " records cannot be reproduced exactly and are left out of the dump; --skip-damaged accepts that\n";
    return 1;
  }
  return 0;
}

int loadStore(const std::string& dir, std::istream& in, std::ostream& out, std::ostream& err) {
  std::vector<Pair> pairs;
  // Everything is read and checked before the store is touched.
  if (!readPairs(in, pairs, err)) {
    err << "load: refused; nothing stored\n";
    return 1;
  }
  if (!makeDirectory(dir, err)) return 1;
  StagedStore staged("load", "loading");
  if (!staged.open(dir, true, err)) return 1;
  DirectoryListing listing;
  std::string why;
  if (!listDirectory(staged.dataFd(), listing, why)) {
    err << "load: refused: cannot list " << staged.path() << ": " << why << "\n";
    return 1;
  }
  if (::fchdir(staged.dataFd()) != 0) {
    err << "load: refused: cannot enter " << staged.path() << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (!loadable(staged, listing, err)) return 1;
  if (!staged.begin(why)) {
    err << "load: refused: " << why << "\n";
    staged.abandon(err);
    return 1;
  }
  std::string failure;
  // Into an empty directory, the bytes the puts would write, in one pass.
  const bool stored = listing.storeFiles.empty()
                          ? storeIntoEmpty(staged.stagingFd(), pairs, failure)
                          : storeAfterCopy(listing.storeFiles, staged.stagingFd(), pairs, failure);
  if (!stored || !staged.commit(failure, err)) {
    err << "load: " << failure << "; taking back this load\n";
    staged.abandon(err);
    return 1;
  }
  out << "loaded " << pairs.size() << " pairs into " << dir << "\n";
  return 0;
}

}  // namespace storetool
