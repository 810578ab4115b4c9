/*
 * Checks a store and reports on it without changing its files. checkStore loads the index in the
 * calling thread while scanMetadata reads the same metadata.txt in a second one; after the join it
 * examines the shard files, reads the live records shard by shard, and works out how large a
 * compacted store would be. All of this runs either on the working directory or on a
 * StoreSnapshot, whose recorded lengths then bound what is read. The findings gather in one
 * CheckReport, and printReport and reportToJson render that report alone, touching no file.
 */
#include "StoreCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "JsonBytes.h"
#include "Printable.h"
#include "store/StoreVersion.h"
#include "store/directory/StagingMark.h"
#include "store/directory/StoreDirectory.h"
#include "store/format/MetadataLine.h"
#include "store/format/MetadataReader.h"
#include "store/format/RecordCheck.h"
#include "store/format/RecordChecksums.h"
#include "store/format/ShardRecords.h"
#include "store/format/ShardWindow.h"
#include "store/format/StoreFileNames.h"

namespace storetool {

namespace {

// Regular shard files kept open for the record checks; closes them on exit.
class OpenShards {
 public:
  OpenShards() = default;
  // A copy would close the same descriptors a second time.
  OpenShards(const OpenShards&) = delete;
  OpenShards& operator=(const OpenShards&) = delete;
  ~OpenShards() {
    for (auto& [name, fd] : fds_) ::close(fd);
  }
  // Takes over `fd`, which the destructor closes. A name is to be added once: a second add
  // replaces the stored descriptor without closing it.
  void add(const std::string& name, int fd) { fds_[name] = fd; }
  // -1 when the shard is not an open regular file.
  int fd(const std::string& name) const {
    auto it = fds_.find(name);
    return it == fds_.end() ? -1 : it->second;
  }
  // Ordered by name, so a search through the shards meets them in the same order on each run.
  const std::map<std::string, int>& all() const { return fds_; }

 private:
  std::map<std::string, int> fds_;
};

// The mode comes from fstat on an opened descriptor, so a symbolic link shows as what it points to
// and needs no case here.
std::string kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Opens without blocking, as the store does: a FIFO must not hang the check.
// A regular shard of `snapshot` is taken from it as it was opened there.
ShardFile inspectShard(const std::string& name, OpenShards& open, const StoreSnapshot* snapshot) {
  ShardFile shard;
  shard.name = name;
  if (snapshot != nullptr && snapshot->shardFd(name) >= 0) {
    // The snapshot keeps its own descriptor and OpenShards closes what it is given, so it gets a
    // duplicate.
    const int copy = ::fcntl(snapshot->shardFd(name), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      shard.kind = std::string("cannot be opened: ") + std::strerror(errno);
      return shard;
    }
    shard.kind = "regular file";
    shard.regular = true;
    // The length recorded by the snapshot, not the present one: bytes appended since then are
    // outside this check.
    shard.bytes = snapshot->shardLength(name);
    open.add(name, copy);
    return shard;
  }
  int fd = ::openat(snapshot != nullptr ? snapshot->dirFd() : AT_FDCWD, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // The name came from a directory listing, so ENOENT most likely means a link whose target is
    // gone rather than a name that never was.
    shard.kind = errno == ENOENT ? "dangling link" : std::string("cannot be opened: ") + std::strerror(errno);
    return shard;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The text is built before the close, which could overwrite errno.
    shard.kind = std::string("cannot be examined: ") + std::strerror(errno);
    ::close(fd);
    return shard;
  }
  // A link to a regular file counts as regular, since the open followed it.
  shard.kind = kindOf(st.st_mode);
  shard.regular = S_ISREG(st.st_mode);
  if (!shard.regular) {
    ::close(fd);
    return shard;
  }
  shard.bytes = static_cast<uint64_t>(st.st_size);
  open.add(name, fd);
  return shard;
}

// Fills the whole buffer from offset `at`, going on after short reads and interrupted calls. False
// on an error or when the file ends first; the buffer may then be partly overwritten. pread leaves
// the descriptor's own position alone, so a duplicate sharing that position is not disturbed.
bool readExactly(int fd, std::string& buffer, uint64_t at) {
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Another shard that holds the key's bytes at the place its record names;
// empty when none does. Only for a record already found damaged: rare, so
// read by itself.
std::string shardHoldingRecord(const OpenShards& open, const std::string& own, std::string_view key,
                               uint64_t start) {
  // One buffer serves all shards: it is compared only after readExactly has filled it completely,
  // so bytes from the shard before cannot produce a match.
  std::string bytes(key.size(), '\0');
  for (const auto& [name, fd] : open.all()) {
    if (name == own) continue;
    if (readExactly(fd, bytes, start) && bytes == key) return name;
  }
  return "";
}

// Where a record's key bytes begin: in front of its value.
uint64_t recordStart(std::string_view key, const IndexRecord& record) {
  // The min keeps the subtraction from wrapping: offset 10 with a 3-byte key gives 7, offset 2
  // with the same key gives 0 instead of a huge number. This is good enough for sorting;
  // recordFault turns the second record down by itself.
  return record.offset - std::min<uint64_t>(record.offset, key.size());
}

// Why the key's latest record, in the regular shard `shard` read through
// `window`, cannot be served as stored; empty when it can, `value` then
// holding its value.
std::string recordFault(std::string_view key, const IndexRecord& record, const ShardFile& shard,
                        ShardWindow& window, const OpenShards& open, std::string_view& value) {
  // Tested before the cast below, which would turn a negative size into an enormous unsigned one.
  if (record.val_size < 0) return "negative value size";
  const uint64_t size = static_cast<uint64_t>(record.val_size);
  // Written as a subtraction because offset plus size could overflow. In a shard of 100 bytes,
  // offset 90 with size 20 fails since 20 is more than the 10 bytes left; the first comparison
  // makes sure that the subtraction itself cannot wrap.
  if (record.offset > shard.bytes || size > shard.bytes - record.offset) {
    return "record past the end of the shard (" + std::to_string(shard.bytes) + " bytes)";
  }
  if (record.offset < key.size()) return "no room for the key's bytes in front of the value";
  // Key and value are read as one piece. With a 3-byte key, offset 10 and size 5, it reads 8 bytes
  // from 7 on, and the value begins at the fourth of them.
  const uint64_t start = record.offset - key.size();
  std::string_view bytes;
  std::string why;
  if (!window.read(start, key.size() + size, bytes, why)) return why;
  // The record rule of the server's start and of its gets (checkRecordBytes).
  switch (checkRecordBytes(bytes.data(), key, static_cast<size_t>(size), ExpectedChecksum::tagged(record.checkTag))) {
    case RecordBytes::Whole:
      break;
    case RecordBytes::ChecksumMismatch:
      return "the record does not match its checksum";
    case RecordBytes::NotTheKey: {
      // The other shards are searched only when the key's bytes are not where they belong; a hit
      // turns a bare mismatch into a statement of where the record lies. Only the key is compared
      // there, not the value.
      std::string elsewhere = shardHoldingRecord(open, shard.name, key, start);
      if (!elsewhere.empty()) return "record lies in " + elsewhere + ", not in the key's shard";
      return "the bytes in front of the value do not match the key";
    }
    case RecordBytes::ZeroInValue:
      return "value holds a zero byte";
  }
  // A view into the bytes the window returned, not a copy; checkShardRecords appends it to its own
  // buffer before it reads the next record.
  value = bytes.substr(key.size());
  return "";
}

// What checking the live records found: a fault for each damaged one (by its
// place in `live`), and the values of the others when they are kept.
struct RecordFindings {
  // Holds an entry only for a damaged record, so a place that is absent here means the record
  // passed.
  std::unordered_map<size_t, std::string> faults;
  ServableRecords* servable = nullptr;  // kept here when given
  // Start and length of each value. Sized by checkStore only when `servable` is given; the slot of
  // a damaged record is never filled, and the final walk skips it.
  std::vector<std::pair<uint64_t, uint32_t>> values;  // by place in `live`: where in servable->values
};

// Checks the live records that name `shardName` (places in `live`), the
// shard read front to back once.
void checkShardRecords(const std::string& shardName, std::vector<size_t>& places,
                       const std::vector<StoreIndex::Entry>& live,
                       const std::map<std::string, const ShardFile*>& shards, const OpenShards& open,
                       const RecordCheck& shardBytes, RecordFindings& findings) {
  // A missing or irregular shard gives all its records the same fault without a read. Otherwise
  // the records are taken in the order they lie in the file. Results are filed by place in `live`,
  // so the reordering of `places` does not reach the report, which follows the keys' order.
  auto it = shards.find(shardName);
  std::string common;
  if (it == shards.end()) {
    common = "shard missing";
  } else if (!it->second->regular) {
    common = "shard is not a regular file (" + it->second->kind + ")";
  }
  if (!common.empty()) {
    for (size_t place : places) findings.faults[place] = common;
    return;
  }
  const ShardFile& shard = *it->second;
  // Sorted by the start of the key's bytes, where each read begins, so that the window moves
  // forward through the shard instead of jumping about in key order.
  std::sort(places.begin(), places.end(), [&live](size_t a, size_t b) {
    return recordStart(live[a].key, live[a].record) < recordStart(live[b].key, live[b].record);
  });
  ShardWindow window(open.fd(shardName), shard.bytes);
  std::string_view value;
  for (size_t place : places) {
    const StoreIndex::Entry& entry = live[place];
    std::string fault = recordFault(entry.key, entry.record, shard, window, open, value);
    if (fault.empty() && entry.passedOver) {
      // The index's rule found it not whole; that verdict stands.
      fault = shardBytes.whyNot(entry.key, entry.record.offset, entry.record.val_size);
      // The record passed both readings here although the index had passed it over, so a general
      // reason is given: an empty fault would count it as servable.
      if (fault.empty()) fault = "the record is not whole";
    }
    if (!fault.empty()) {
      findings.faults[place] = std::move(fault);
    } else if (findings.servable != nullptr) {
      // The start is taken before the append. With 40 bytes already held, a 5-byte value is noted
      // as start 40, length 5.
      findings.values[place] = {findings.servable->values.size(), static_cast<uint32_t>(value.size())};
      findings.servable->values.append(value);
    }
  }
}

// Where the check reads metadata.txt: by name in the working directory, or
// the part of it a snapshot opened.
struct MetadataSource {
  std::string path = kMetadataFileName;
  uint64_t length = MetadataReader::kToEnd;
  // Null when the working directory itself is checked; scanMetadata chooses by it how to find the
  // file and its size.
  const StoreSnapshot* snapshot = nullptr;
  const char* checksums = kChecksumsFileName;  // nullptr: none
};

// Reads the metadata line by line and files each fault with its line number: a line that does not
// parse as malformed, a parsed one whose record its shard does not hold as unsound. It looks at
// superseded lines too, which the check of live records never sees.
void scanMetadata(CheckReport& report, const RecordCheck& shardBytes, const MetadataSource& source) {
  struct stat st;
  // lstat looks at the name itself, so a dangling link still counts as present. With no file at
  // all the report keeps its initial values.
  if (source.snapshot != nullptr ? !source.snapshot->hasMetadata() : ::lstat(kMetadataFileName, &st) != 0) return;
  report.metadataPresent = true;
  MetadataReader reader(source.path, 0, source.length);
  std::unique_ptr<RecordChecksumReader> sums = source.checksums != nullptr
                                                   ? std::make_unique<RecordChecksumReader>(AT_FDCWD, source.checksums)
                                                   : std::make_unique<RecordChecksumReader>();
  MetadataReader::Line line;
  while (reader.next(line)) {
    // Asked for on each line before any test, so malformed lines and deletions also take their
    // turn and the checksum reader advances together with the metadata.
    const ExpectedChecksum sum = ExpectedChecksum::whole(sums->next(line));
    MetadataLine parsed;
    MetadataLineFault fault = line.overlong ? MetadataLineFault::LineTooLong : parseMetadataLine(line.text, parsed);
    // An overlong line is never parsed. A deletion is exempt from the shard test below because it
    // names no bytes to be found there.
    if (fault != MetadataLineFault::None) {
      report.malformed.push_back({line.number, describe(fault)});
    } else if (!parsed.deleted && !shardBytes.holds(parsed.key, parsed.offset, parsed.val_size, sum)) {
      report.unsound.push_back(
          {line.number, std::string(parsed.key), shardBytes.whyNot(parsed.key, parsed.offset, parsed.val_size, sum)});
    }
  }
  report.wholeLines = reader.lines();
  if (reader.state() == MetadataReader::State::Failed) {
    // The malformed and unsound lines found so far stay in the report; the torn bytes and the
    // file's size are not filled in after a failed read.
    report.metadataError = reader.error();
    return;
  }
  report.tornBytes = reader.tornBytes();
  if (source.snapshot == nullptr) {
    if (::stat(kMetadataFileName, &st) == 0) report.metadataBytes = static_cast<uint64_t>(st.st_size);
    return;
  }
  report.metadataBytes = source.length;
  // A line being written as the snapshot was taken is no torn line: the
  // file has grown past it since. One still at the end was left by a crash.
  if (report.tornBytes > 0 && ::stat(source.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > source.length) {
    // For example, a snapshot of 1000 bytes ending in 12 bytes of an unfinished line, in a file
    // that has since grown to 1100, is reported as 988 bytes with nothing torn.
    report.metadataBytes -= report.tornBytes;
    report.tornBytes = 0;
  }
}

// The shards for the line checks: the snapshot's, or the working directory's.
void openRecordCheck(RecordCheck& shardBytes, const StoreSnapshot* snapshot) {
  if (snapshot == nullptr) {
    shardBytes.openAll(AT_FDCWD);
    return;
  }
  for (int shard = kFirstShard; shard <= kLastShard; ++shard) {
    const std::string name = shardFileName(shard);
    // A shard that the snapshot did not open is left out of the check.
    if (snapshot->shardFd(name) < 0) continue;
    const int copy = ::fcntl(snapshot->shardFd(name), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) shardBytes.adopt(shard, copy, snapshot->shardLength(name));
  }
}

}  // namespace

// Returns copies of the keys, so the set stays usable after the report is gone.
std::unordered_set<std::string> CheckReport::damagedKeys() const {
  std::unordered_set<std::string> keys;
  for (const auto& record : damaged) keys.insert(record.key);
  return keys;
}

// Loads `index` as well as checking it, so the caller can go on to use it. `servable` may be null;
// when given, it receives the values of the records that passed. A null `snapshot` means that
// names are resolved in the working directory, which must then be the store.
CheckReport checkStore(StoreIndex& index, ServableRecords* servable, const StoreSnapshot* snapshot) {
  CheckReport report;
  std::string why;
  MetadataSource source;
  if (snapshot != nullptr) {
    source.path = snapshot->metadataPath();
    source.length = snapshot->metadataLength();
    source.snapshot = snapshot;
    source.checksums = snapshot->checksumsPath();
  }
  // The index is what a server started here would load (see StoreIndex), so
  // the report speaks of what it would serve.
  // The scan for malformed lines reads the file once more; it runs beside
  // the loader, sharing nothing with it. Until the join only the scanner
  // touches `report`.
  RecordCheck shardBytes;
  // Done before the thread starts, because both the scan and the loader consult these shards.
  openRecordCheck(shardBytes, snapshot);
  // Stays true for a snapshot without metadata.txt: that is an empty store and not a failed load.
  bool loaded = true;
  if (snapshot != nullptr && !snapshot->metadataError().empty()) {
    why = snapshot->metadataError();
    loaded = false;
  } else if (snapshot == nullptr || snapshot->hasMetadata()) {
    std::thread scanner([&report, &shardBytes, &source] { scanMetadata(report, shardBytes, source); });
    // By the start's rule: a key whose latest line's record is not whole
    // (or does not match its checksum) has its earlier line's record.
    loaded = index.load(source.path.c_str(), &why, source.length, &shardBytes, source.checksums);
    // From here on this thread may write to `report`; anything that fills it in must stay below
    // this line.
    scanner.join();
  }
  if (!loaded) {
    // Set even if the scan did not, since printReport tests presence first and would otherwise
    // print "none (an empty store)" in place of the error.
    report.metadataPresent = true;
    report.metadataError = why;
  }

  DirectoryListing listing;
  if (snapshot != nullptr) {
    listing = snapshot->listing();
  } else if (!listDirectory(AT_FDCWD, listing, why)) {
    listing = DirectoryListing();
  }
  report.unexpected = listing.unexpected;
  report.stagingMark = listing.marked;
  OpenShards open;
  for (const std::string& name : listing.storeFiles) {
    // What remains of the store's files after these two names is taken to be a shard.
    if (name == kMetadataFileName || name == kChecksumsFileName) continue;
    report.shards.push_back(inspectShard(name, open, snapshot));
    report.shardBytes += report.shards.back().bytes;
  }
  std::map<std::string, const ShardFile*> shards;
  // Pointers into report.shards, so nothing may be added to that vector from here to the end of
  // the record checks. This needs its own loop: in the one above, growth could still move the
  // elements.
  for (const ShardFile& shard : report.shards) shards[shard.name] = &shard;

  report.liveKeys = index.liveKeys();
  report.deletedKeys = index.deletedKeys();
  report.checksumsPresent = index.checksums().present;
  report.checksumsProblem = index.checksums().report();
  report.uncheckedKeys = index.uncheckedKeys();
  report.unreadableShard = index.unreadableShards();
  for (const StoreIndex::Entry& earlier : index.servedEarlierInOrder()) {
    const std::string key(earlier.key);
    report.servedEarlier.push_back(
        {key, shardFileName(key), earlier.record.deleted, earlier.record.offset, earlier.record.val_size});
  }

  // A record's index in this vector is its "place", by which shardOf, findings.faults and
  // findings.values are all addressed; the vector must keep its order.
  const std::vector<StoreIndex::Entry> live = index.liveInOrder();
  // Shards by number (in the order first met) rather than by name: a
  // million names would cost a million strings.
  std::vector<std::string> shardNames;
  // One byte per key holds as long as there are no more than 256 different shard names.
  std::map<std::string, uint8_t> shardNumbers;
  std::vector<uint8_t> shardOf(live.size());
  std::string keyText;
  for (size_t i = 0; i < live.size(); ++i) {
    keyText.assign(live[i].key);
    // The number offered is used only if the name is new. If the first two keys fall in one shard
    // and the third in another, shardOf begins 0, 0, 1 and shardNames has two entries.
    auto [it, inserted] = shardNumbers.try_emplace(shardFileName(keyText), static_cast<uint8_t>(shardNames.size()));
    if (inserted) shardNames.push_back(it->first);
    shardOf[i] = it->second;
  }
  std::vector<std::vector<size_t>> byShard(shardNames.size());
  for (size_t i = 0; i < live.size(); ++i) byShard[shardOf[i]].push_back(i);
  RecordFindings findings;
  findings.servable = servable;
  if (servable != nullptr) {
    findings.values.resize(live.size());
    // Reserved at once: grown by doubling, the values would take twice their
    // bytes at the peak.
    uint64_t valueBytes = 0;
    for (const StoreIndex::Entry& entry : live) valueBytes += static_cast<uint64_t>(entry.record.val_size);
    servable->values.reserve(valueBytes);
  }
  // One shard is finished before the next begins, so servable->values is grouped by shard and not
  // by key.
  for (size_t shard = 0; shard < byShard.size(); ++shard) {
    checkShardRecords(shardNames[shard], byShard[shard], live, shards, open, shardBytes, findings);
  }

  // Walk the live keys in the order compaction writes them, to tell exactly
  // how large the compacted files would be.
  std::vector<uint64_t> compactedLength(shardNames.size(), 0);
  for (size_t i = 0; i < live.size(); ++i) {
    const std::string_view key = live[i].key;
    const IndexRecord& record = live[i].record;
    auto fault = findings.faults.find(i);
    // A damaged record adds nothing to the compacted sizes, so its bytes count among those that
    // compaction would reclaim.
    if (fault != findings.faults.end()) {
      report.damaged.push_back({std::string(key), shardNames[shardOf[i]], record.offset, record.val_size, fault->second});
      continue;
    }
    // Records go in by key order while their values lie in the order of the shard reads, so each
    // record must carry its own start and length.
    if (servable != nullptr) servable->records.push_back({key, findings.values[i].first, findings.values[i].second});
    // A reference to the shard's running length, which is also the position where the next key is
    // written.
    uint64_t& length = compactedLength[shardOf[i]];
    // Key first, then value: in an empty shard a 3-byte key with a 5-byte value gets offset 3 and
    // leaves the length at 8; a 4-byte key with a 10-byte value then gets offset 12 and leaves 22.
    // The offset has to be exact because its digits count towards the size of the metadata line.
    length += key.size();
    // The key's bytes stand in the line as they are; leaving them out of
    // the formatting spares a read of them.
    MetadataLine line{std::string_view(), record.val_size, length, false};
    length += static_cast<uint64_t>(record.val_size);
    report.compactedMetadataBytes += key.size() + formatMetadataLine(line).size();
  }
  for (uint64_t length : compactedLength) report.compactedShardBytes += length;
  return report;
}

// A deletion has no record to point at, so the shard, offset and size are given only for a stored
// value.
std::string describeEarlier(const EarlierRecord& record) {
  if (record.deleted) return "key " + quoted(record.key) + ": deleted by an earlier line";
  return "key " + quoted(record.key) + " from " + record.shard + " at " + std::to_string(record.offset) + ", " +
         std::to_string(record.size) + " bytes";
}

// `taken` and `left` are the caller's wording: `taken` is the verb put before "its earlier
// record", and `left` ends the sentence when the earlier line is a deletion and there is no record
// to take.
std::string takingEarlier(const char* tool, const EarlierRecord& record, const char* taken, const char* left) {
  const std::string head = std::string(tool) + ": key " + quoted(record.key) + ": its latest line's record is not whole";
  if (record.deleted) return head + ", and an earlier line deletes it; " + left;
  return head + "; " + taken + " its earlier record (" + record.shard + " at " + std::to_string(record.offset) +
         ", " + std::to_string(record.size) + " bytes)";
}

// An empty result means that the directory is a store, so the text doubles as the test. File names
// are quoted because they may hold any bytes.
std::string notAStore(const CheckReport& report, const std::string& path) {
  if (report.isStore()) return "";
  std::string why = path + " is not a store: it holds no metadata.txt and no shard file, only other files:";
  for (const auto& name : report.unexpected) why += " " + quoted(name);
  return why;
}

// Ends with a verdict on a line of its own: "not a store", "damaged" or "sound". Sections with
// nothing to tell, such as damaged records or unexpected files, are left out altogether.
void printReport(const CheckReport& report, std::ostream& out) {
  if (!report.isStore()) {
    out << notAStore(report, "this directory") << "\n"
        << "not a store\n";
    return;
  }
  out << "metadata.txt: ";
  // Absence is tested before the error, and only a file that was read gets line counts.
  if (!report.metadataPresent) {
    out << "none (an empty store)\n";
  } else if (!report.metadataError.empty()) {
    out << "cannot be read: " << report.metadataError << "\n";
  } else {
    out << report.totalLines() << " lines, " << report.wholeLines << " whole, " << report.malformed.size()
        << " malformed";
    if (report.tornBytes > 0) out << ", a torn last line of " << report.tornBytes << " bytes";
    out << ", " << report.metadataBytes << " bytes\n";
    for (const auto& line : report.malformed) out << "  line " << line.number << ": " << line.why << "\n";
    if (!report.unsound.empty()) {
      out << "lines whose records are not in their shards (a start passes over them): " << report.unsound.size()
          << "\n";
      for (const auto& line : report.unsound) {
        out << "  line " << line.number << ": key " << quoted(line.key) << ": " << line.why << "\n";
      }
    }
  }
  out << "keys: " << report.liveKeys << " live, " << report.deletedKeys << " deleted\n";
  // Without a checksum file the line reads, for example, "none, 5 of 5 live records unchecked".
  out << kChecksumsFileName << ": " << (report.checksumsPresent ? "" : "none, ") << report.uncheckedKeys << " of "
      << report.liveKeys << " live records unchecked\n";
  if (!report.checksumsProblem.empty()) out << "  " << report.checksumsProblem << "\n";
  out << "shards: " << report.shards.size() << " files, " << report.shardBytes << " bytes\n";
  for (const auto& shard : report.shards) {
    out << "  " << shard.name << ": ";
    if (shard.regular) {
      out << shard.bytes << " bytes\n";
    } else {
      out << shard.kind << "\n";
    }
  }
  if (!report.unreadableShard.empty()) {
    out << "  " << report.unreadableShard << ": a server does not start on this store\n";
  }
  out << "reachable: " << report.compactedShardBytes << " of " << report.shardBytes << " shard bytes, "
      << report.compactedMetadataBytes << " of " << report.metadataBytes << " metadata bytes\n";
  out << "compaction would reclaim: " << report.reclaimableShardBytes() << " shard bytes, "
      << report.reclaimableMetadataBytes() << " metadata bytes\n";
  if (!report.damaged.empty()) {
    out << "records that cannot be served: " << report.damaged.size() << "\n";
    for (const auto& record : report.damaged) {
      out << "  key " << quoted(record.key) << " in " << record.shard << " at " << record.offset << ", "
          << record.size << " bytes: " << record.why << "\n";
    }
  }
  if (!report.servedEarlier.empty()) {
    out << "keys served from an earlier line (their latest lines' records are not whole): "
        << report.servedEarlier.size() << "\n";
    for (const auto& record : report.servedEarlier) out << "  " << describeEarlier(record) << "\n";
  }
  if (report.stagingMark) {
    out << "tavrin-store's staging mark " << kStagingMarkName
        << ": left by a compact or load killed during its swap; the next one removes it\n";
  }
  if (!report.unexpected.empty()) {
    out << "not the store's files:";
    for (const auto& name : report.unexpected) out << " " << quoted(name);
    out << "\n";
  }
  out << (report.damage() ? "damaged\n" : "sound\n");
}

// Carries the same findings as printReport but keeps empty lists in place, so a reader of the JSON
// finds those fields whether or not there is anything in them.
nlohmann::json reportToJson(const CheckReport& report) {
  nlohmann::json malformed = nlohmann::json::array();
  for (const auto& line : report.malformed) malformed.push_back({{"line", line.number}, {"why", line.why}});
  nlohmann::json unsound = nlohmann::json::array();
  for (const auto& line : report.unsound) {
    nlohmann::json entry = {{"line", line.number}, {"why", line.why}};
    // Keys are arbitrary bytes, and nlohmann's dump by default throws on a string that is not
    // UTF-8; putBytes switches to base64 for those.
    putBytes(entry, "key", line.key);
    unsound.push_back(entry);
  }
  nlohmann::json shards = nlohmann::json::array();
  for (const auto& shard : report.shards) {
    shards.push_back({{"name", shard.name}, {"kind", shard.kind}, {"regular", shard.regular}, {"bytes", shard.bytes}});
  }
  nlohmann::json damaged = nlohmann::json::array();
  for (const auto& record : report.damaged) {
    nlohmann::json entry = {
        {"shard", record.shard}, {"offset", record.offset}, {"size", record.size}, {"why", record.why}};
    putBytes(entry, "key", record.key);
    damaged.push_back(entry);
  }
  nlohmann::json servedEarlier = nlohmann::json::array();
  for (const auto& record : report.servedEarlier) {
    nlohmann::json entry = {{"shard", record.shard}, {"deleted", record.deleted}};
    // Offset and size are absent for a deletion rather than zero, which could be mistaken for a
    // real place.
    if (!record.deleted) {
      entry["offset"] = record.offset;
      entry["size"] = record.size;
    }
    putBytes(entry, "key", record.key);
    servedEarlier.push_back(entry);
  }
  nlohmann::json unexpected = nlohmann::json::array();
  for (const auto& name : report.unexpected) {
    nlohmann::json entry = nlohmann::json::object();
    // A file name is bytes as well, so it may appear as "name" or as "name_base64".
    putBytes(entry, "name", name);
    unexpected.push_back(entry);
  }
  nlohmann::json metadata = {{"present", report.metadataPresent},
                             {"bytes", report.metadataBytes},
                             {"lines", report.totalLines()},
                             {"whole_lines", report.wholeLines},
                             {"malformed", malformed},
                             {"unheld", unsound},
                             {"torn_last_line_bytes", report.tornBytes}};
  // "error", like "problem" and "unreadable_shard" below, exists only when there is something to
  // say; its absence means that none was found.
  if (!report.metadataError.empty()) metadata["error"] = report.metadataError;
  nlohmann::json checksums = {{"present", report.checksumsPresent}, {"unchecked_live_records", report.uncheckedKeys}};
  if (!report.checksumsProblem.empty()) checksums["problem"] = report.checksumsProblem;
  // "sound" is also false for a directory that is not a store, so it has to be read together with
  // "store" to tell damage from a wrong directory.
  nlohmann::json json = {{"metadata", metadata},
          {"keys", {{"live", report.liveKeys}, {"deleted", report.deletedKeys}}},
          {"checksums", checksums},
          {"shards", shards},
          {"bytes",
           {{"shards", report.shardBytes},
            {"shards_reachable", report.compactedShardBytes},
            {"metadata", report.metadataBytes},
            {"metadata_reachable", report.compactedMetadataBytes}}},
          {"damaged", damaged},
          {"served_earlier", servedEarlier},
          {"unexpected", unexpected},
          {"staging_mark", report.stagingMark},
          {"store", report.isStore()},
          {"sound", report.isStore() && !report.damage()}};
  if (!report.unreadableShard.empty()) json["unreadable_shard"] = report.unreadableShard;
  return json;
}

}  // namespace storetool
