#include "compaction/OnlineCompaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/MutexLock.h"
#include "base/TestHooks.h"
#include "logs/colorlog.h"
#include "store/directory/StagedSwap.h"
#include "store/directory/StagingMark.h"
#include "store/directory/StoreDirectory.h"
#include "store/directory/StoreWriter.h"
#include "store/durability/StoreSync.h"
#include "store/format/MetadataReader.h"
#include "store/format/RecordCheck.h"
#include "store/format/RecordChecksums.h"
#include "store/format/RegularFile.h"
#include "store/format/ShardWindow.h"
#include "store/format/StoreFileNames.h"
#include "store/index/LastLineIndex.h"

namespace {

using Clock = std::chrono::steady_clock;

// Catch-up left for the final hold of the mutex: some two hundred lines,
// whose values are read and written in a few milliseconds.
constexpr uint64_t kFinalBytes = 8 * 1024;
// Rounds of catch-up without the mutex before the final one, whatever is
// left: under a write load faster than the rounds, they would never end.
constexpr int kMaxRounds = 32;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// How long the compaction waits for the calls that pinned the old version
// to let it go, so that its directory is gone when the run reports; past
// that, the last of them removes it.
constexpr auto kReleaseWait = std::chrono::seconds(2);

// The length of a hold of the store's lock, recorded when it ends: made
// right after the lock's holder (MutexLock), so that it ends just before it.
class HoldTimer {
 public:
  explicit HoldTimer(HoldTimes& holds) : holds_(holds), start_(Clock::now()) {}
  ~HoldTimer() { holds_.add(millisecondsSince(start_)); }
  HoldTimer(const HoldTimer&) = delete;
  HoldTimer& operator=(const HoldTimer&) = delete;

 private:
  HoldTimes& holds_;
  Clock::time_point start_;
};

// The store's swap barrier closed for as long as it lives.
class WritesClosed {
 public:
  explicit WritesClosed(Store& store) : store_(store) { store_.closeWrites(); }
  ~WritesClosed() { store_.openWrites(); }
  WritesClosed(const WritesClosed&) = delete;
  WritesClosed& operator=(const WritesClosed&) = delete;

 private:
  Store& store_;
};

// Told by the old version when it goes, its directory removed.
struct Release {
  std::mutex mutex;
  std::condition_variable done;
  bool released = false;  // guarded by mutex
};

// Clears what an interrupted run left (StagedSwap.h); false with `why` worded
// for the log when something stops it.
bool clearLeftovers(const StorePlaces& places, std::string& why, bool* cleared = nullptr) {
  LeftoverClearing clearing;
  const bool clear = clearStagingLeftovers(places, clearing);
  if (cleared != nullptr) *cleared = clearing.cleared();
  switch (clearing.stop) {
    case LeftoverClearing::Stop::None:
      break;
    case LeftoverClearing::Stop::Unmarked:
      why = "cannot clear " + clearing.at + ": it does not carry the staging mark (" + kStagingMarkName +
            "), so it is not what an earlier run left; move it out of the way";
      break;
    case LeftoverClearing::Stop::StagingStuck:
      why = "cannot clear " + clearing.at + " left by an earlier run: " + clearing.cause;
      break;
    case LeftoverClearing::Stop::MarkStuck:
      why = std::string("cannot remove ") + kStagingMarkName + ": " + clearing.cause;
      break;
  }
  return clear;
}

std::string describe(ValueRead::Outcome outcome, const std::string& reason) {
  using Outcome = ValueRead::Outcome;
  switch (outcome) {
    case Outcome::Found: return "found";
    case Outcome::NoRecord: return "no record";
    case Outcome::Deleted: return "deleted";
    case Outcome::NoShard: return "shard missing";
    case Outcome::PastEnd: return "record past the end of the shard";
    case Outcome::Failed: return "shard cannot be read: " + reason;
  }
  return "unknown outcome";
}

// One run; see the header for its steps. Every step returns false with
// error_ set when the run must stop.
class Compaction {
 public:
  explicit Compaction(ServingStore serving) : store_(serving.store), start_(Clock::now()) {}

  CompactionOutcome run() {
    outcome_.bytesBefore = storeFileBytes(store_).total();
    if (!stage() || !writeSnapshot() || !catchUpAndSwap()) {
      abandon();
    } else {
      finishSwap();
    }
    outcome_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return std::move(outcome_);
  }

 private:
  bool fail(std::string why) {
    outcome_.error = std::move(why);
    return false;
  }

  bool stage() {
    std::string why;
    if (!findStorePlaces(store_.path(), kCompactingSuffix, places_, why) || !clearLeftovers(places_, why)) {
      return fail(why);
    }
    // The directory is swapped whole: any other file would vanish from it.
    DirectoryListing listing;
    if (!listDirectory(places_.data.get(), listing, why)) return fail("cannot list " + places_.path + ": " + why);
    if (!listing.unexpected.empty()) {
      why = places_.path + " holds files that are not the store's:";
      for (const std::string& name : listing.unexpected) why += " " + name;
      return fail(why);
    }
    // A file kept elsewhere through a link would be left there, whole, and
    // the new store written in its place in the data directory.
    for (const std::string& name : listing.storeFiles) {
      struct stat st;
      if (::fstatat(places_.data.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return fail(places_.path + "/" + name + " is a symbolic link: the store must be compacted where it lies");
      }
    }
    {
      MutexLock lock(store_.mutex);
      HoldTimer hold(outcome_.holds);
      old_ = store_.pin();
      if (!store_.appliedLogLength(*old_, from_, why)) return fail(why);
    }
    struct stat data;
    if (::fstat(places_.data.get(), &data) != 0) {
      return fail("cannot make " + places_.stagingPath() + ": " + std::strerror(errno));
    }
    struct stat served;
    if (::fstatat(old_->dirFd(), ".", &served, 0) != 0 || served.st_dev != data.st_dev || served.st_ino != data.st_ino) {
      return fail(places_.path + " is not the directory the server serves: it has been moved or replaced");
    }
    StagingFailure failure;
    if (!makeStaging(places_, data.st_mode & 07777, staging_, failure)) return fail(failure.why);
    staged_ = true;
    // Taken now, so that the new store is locked the moment it is swapped in.
    stagingLock_ = std::make_unique<DirectoryLock>(places_.stagingPath());
    if (!stagingLock_->held()) return fail(stagingLock_->error());
    writer_ = std::make_unique<StoreWriter>(staging_.get());
    return true;
  }

  // The index as it stood when from_ was taken, written out shard by shard
  // in the order of the old records, and flushed.
  bool writeSnapshot() {
    LastLineIndex snapshot;
    std::string why;
    // Opened after from_ was taken, the shards hold every record its lines
    // name; a line whose record they do not hold is not carried over.
    RecordCheck shards;
    shards.openAll(old_->dirFd());
    if (!snapshot.load(old_->dirFd(), kMetadataFileName, &why, from_, &shards)) {
      return fail(std::string("cannot read ") + kMetadataFileName + ": " + why);
    }
    from_ -= snapshot.tornBytes();  // a torn last line is cut off by the next write
    struct Live {
      std::string_view key;
      IndexRecord record;
    };
    std::map<std::string, std::vector<Live>> byShard;
    std::string key;
    snapshot.forEach([&](std::string_view name, const IndexRecord& record) {
      if (record.deleted) return;
      key.assign(name);
      byShard[shardFileName(key)].push_back({name, record});
    });
    size_t written = 0;
    std::string value;
    for (auto& [name, live] : byShard) {
      RegularFile shard = RegularFile::openForReading(old_->dirFd(), name);
      if (!shard.ok()) {
        return fail(name + (shard.state() == RegularFile::State::Missing ? " is missing"
                                                                        : " cannot be read: " + shard.error()));
      }
      std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.record.offset < b.record.offset; });
      ShardWindow window(shard.get(), static_cast<uint64_t>(shard.length()));
      std::string_view bytes;
      for (const Live& entry : live) {
        key.assign(entry.key);
        if (entry.record.val_size < 0 ||
            !window.read(entry.record.offset, static_cast<size_t>(entry.record.val_size), bytes, why)) {
          return fail("key " + key + " in " + name + " at " + std::to_string(entry.record.offset) + ": " +
                      (entry.record.val_size < 0 ? "record past the end of the shard" : why));
        }
        value.assign(bytes.substr(0, bytes.find('\0')));  // the store's read keeps to the first zero byte
        // Checked against its checksum when the snapshot was read; bytes
        // changed since are not copied as the key's.
        if (!ExpectedChecksum::tagged(entry.record.checkTag).matches(recordChecksum(key, value))) {
          return fail("key " + key + " in " + name + " at " + std::to_string(entry.record.offset) + ": " +
                      kChecksumMismatch);
        }
        if (!add(key, value, ++written)) return false;
      }
    }
    testhooks::killAfter("written");
    if (!sync()) return false;
    testhooks::killAfter("flushed");
    // Under the staging name after the exchange, the old store must carry
    // the mark too, for the next run to clear it.
    if (!markData(places_, why)) return fail(why);
    dataMarked_ = true;
    testhooks::killAfter("marked");
    return true;
  }

  bool add(const std::string& key, const std::string& value, size_t count) {
    uint64_t offset = 0;
    if (testhooks::writeFails(count) || !writer_->add(key, value, &offset)) {
      return fail("cannot write key " + key + " into " + places_.stagingPath() +
                  (writer_->error().empty() ? "" : ": " + writer_->error()));
    }
    fresh_.countLine();
    fresh_.setLive(key, offset, static_cast<int32_t>(value.size()), checkTagOf(recordChecksum(key, value)));
    return true;
  }

  bool sync() {
    if (testhooks::stepFails("flush")) return fail("cannot flush the new store to disk: injected failure");
    if (!writer_->sync()) return fail("cannot flush the new store to disk: " + writer_->error());
    return true;
  }

  // Carries the changes of metadata.txt's bytes [from_, to) over into the
  // new store and its index: the last line of each key counts.
  bool carryOver(uint64_t to) {
    MetadataReader reader(old_->dirFd(), kMetadataFileName, from_, to);
    std::unordered_map<std::string, IndexRecord> last;
    const bool read = forEachWellFormedLine(reader, [&](const MetadataLine& line) {
      last[std::string(line.key)] = IndexRecord{line.offset, line.val_size, line.deleted};
    });
    if (!read) return fail(std::string("cannot read ") + kMetadataFileName + ": " + reader.error());
    for (const auto& [key, record] : last) {
      if (record.deleted) {
        const std::optional<IndexRecord> now = fresh_.find(key);
        if (!now) continue;  // not in the new store, or deleted there already
        if (!writer_->addDeletion(key, now->val_size, now->offset)) {
          return fail("cannot write into " + places_.stagingPath() + ": " + writer_->error());
        }
        fresh_.countLine();
        fresh_.setDeleted(key);
        continue;
      }
      IndexRecord old;
      old.offset = record.offset;
      old.val_size = record.val_size;
      ValueRead value = old_->read(key, old);
      if (!value.found()) return fail("key " + key + ": " + describe(value.outcome, value.reason));
      if (!add(key, value.value, 0)) return false;
    }
    from_ = to - reader.tornBytes();
    ++rounds_;
    return true;
  }

  // Rounds of catch-up without the lock while much is left, then, with the
  // swap barrier closed, the last one and the swap under it.
  bool catchUpAndSwap() {
    std::string why;
    for (;;) {
      uint64_t to = 0;
      {
        MutexLock lock(store_.mutex);
        HoldTimer hold(outcome_.holds);
        if (!store_.appliedLogLength(*old_, to, why)) return fail(why);
      }
      if (to - from_ <= kFinalBytes || rounds_ >= kMaxRounds) break;
      if (!carryOver(to) || !sync()) return false;
    }
    WritesClosed closed(store_);
    MutexLock lock(store_.mutex);
    HoldTimer hold(outcome_.holds);
    uint64_t to = 0;
    if (!store_.appliedLogLength(*old_, to, why)) return fail(why);
    // A cut found and not settled yet (no group since) would carry records
    // that are not whole into the new store, past the settlement's reach.
    if (old_->shardLengths.unsettled()) {
      return fail("a shard was found cut and is not settled yet; the next run compacts once a change settles it");
    }
    if (!carryOver(to) || !sync()) return false;
    testhooks::killAfter("caught-up");
    return swapIn();
  }

  // Under the lock: the new store becomes the data directory and the
  // store's current version.
  bool swapIn() KV_REQUIRES(store_.mutex) {
    if (!dataStillNamed(places_)) return fail(places_.path + " has been moved or replaced meanwhile");
    std::string why, flushCause;
    if (testhooks::stepFails("swap")) return fail("cannot swap the new store in: injected failure");
    if (!exchangeWithStaging(places_, why, flushCause)) return fail("cannot swap the new store in: " + why);
    if (testhooks::fires("swap-flush")) flushCause = "Input/output error";
    if (!flushCause.empty()) {
      // The exchange may not be on the disk: either store may be the data
      // directory after a crash, so neither may go. The old one goes on
      // serving (its directory stays open), the store refuses changes as
      // after a failed sync, and the next start finds both whole and marked.
      exchanged_ = true;
      const std::string cause = "cannot flush " + places_.parentPath + " after the swap of " + places_.path + ": " + flushCause;
      StoreSync::process().fail(cause);
      return fail(cause);
    }
    auto next = std::make_shared<StoreVersion>(std::move(staging_));
    next->index = std::move(fresh_);
    next->log.checksumsLevel();  // written whole with its lines
    next->holdLock(std::move(stagingLock_));
    newDir_ = next->dirFd();
    retireOld();
    store_.swapIn(std::move(next));
    swapped_ = true;
    testhooks::killAfter("exchanged");
    return true;
  }

  // The old version, now under the staging name, removes its directory
  // when its last pin goes, and says so.
  void retireOld() {
    auto parent = std::make_shared<UniqueFd>(::dup(places_.parent.get()));
    const std::string staging = places_.staging;
    const std::string stagingPath = places_.stagingPath();
    auto release = release_;
    old_->onRelease([parent, staging, stagingPath, release] {
      std::string why;
      if (!parent->ok() || !removeStoreDirectory(parent->get(), staging, why)) {
        WARN("Compaction", "cannot remove the old store in " + stagingPath + " (the next compaction will): " +
                               (parent->ok() ? why : std::string(std::strerror(EMFILE))));
      }
      std::lock_guard<std::mutex> lock(release->mutex);
      release->released = true;
      release->done.notify_all();
    });
  }

  // Without the lock: the old version goes, once the calls that pinned it
  // are done with it.
  void finishSwap() {
    std::string why;
    if (!removeMark(newDir_, why)) warnMarkLeft(why);
    testhooks::killAfter("swapped");
    outcome_.done = true;
    outcome_.bytesAfter = storeFileBytes(newDir_).total();
    old_.reset();
    std::unique_lock<std::mutex> lock(release_->mutex);
    release_->done.wait_for(lock, kReleaseWait, [this] { return release_->released; });
  }

  void abandon() {
    writer_.reset();
    std::string why;
    if (exchanged_) return;  // both stores stay, marked: the next run clears the one not named
    if (dataMarked_ && !swapped_ && !removeMark(places_.data.get(), why)) warnMarkLeft(why);
    if (staged_ && !swapped_ && !removeStaging(places_, why)) {
      WARN("Compaction", "cannot remove " + places_.stagingPath() + " (the next compaction will): " + why);
    }
  }

  void warnMarkLeft(const std::string& cause) const {
    WARN("Compaction",
         places_.path + ": cannot remove " + kStagingMarkName + ": " + cause + " (the next compaction will)");
  }

  Store& store_;
  Clock::time_point start_;
  CompactionOutcome outcome_;
  StorePlaces places_;
  UniqueFd staging_;
  bool staged_ = false;
  bool dataMarked_ = false;
  bool swapped_ = false;
  bool exchanged_ = false;  // exchanged, but the exchange could not be flushed
  std::unique_ptr<DirectoryLock> stagingLock_;
  std::unique_ptr<StoreWriter> writer_;
  // The version compacted, pinned from the start until the swap is done.
  std::shared_ptr<StoreVersion> old_;
  // The new store's index until the swap.
  LiveIndex fresh_;
  // The new version's directory, once swapped in (it owns the descriptor).
  int newDir_ = -1;
  std::shared_ptr<Release> release_ = std::make_shared<Release>();
  // metadata.txt is carried over up to here; always the start of a line.
  uint64_t from_ = 0;
  int rounds_ = 0;
};

}  // namespace

void HoldTimes::add(double ms) {
  longestMs = std::max(longestMs, ms);
  ++count;
  if (ms < 1) {
    ++below1Ms;
  } else if (ms < 10) {
    ++below10Ms;
  } else if (ms < 50) {
    ++below50Ms;
  } else {
    ++from50Ms;
  }
}

std::string HoldTimes::histogram() const {
  return std::to_string(count) + " holds: " + std::to_string(below1Ms) + " below 1 ms, " +
         std::to_string(below10Ms) + " below 10 ms, " + std::to_string(below50Ms) + " below 50 ms, " +
         std::to_string(from50Ms) + " longer";
}

CompactionOutcome compactOnline(ServingStore store) { return Compaction(store).run(); }

bool clearCompactionLeftovers(const std::string& dataPath, bool& cleared, std::string& why) {
  StorePlaces places;
  return findStorePlaces(dataPath, kCompactingSuffix, places, why) && clearLeftovers(places, why, &cleared);
}

StoreFileBytes storeFileBytes(Store& store) {
  std::shared_ptr<StoreVersion> version;
  {
    MutexLock lock(store.mutex);
    version = store.pin();
  }
  return storeFileBytes(version->dirFd());
}

StoreFileBytes storeFileBytes(int dirFd) {
  StoreFileBytes bytes;
  struct stat st;
  // Regular files only, as the store tool counts them: a directory or a
  // device in a file's place holds none of the store's bytes.
  if (::fstatat(dirFd, kMetadataFileName, &st, 0) == 0 && S_ISREG(st.st_mode)) {
    bytes.metadata = static_cast<uint64_t>(st.st_size);
  }
  if (::fstatat(dirFd, kChecksumsFileName, &st, 0) == 0 && S_ISREG(st.st_mode)) {
    bytes.checksums = static_cast<uint64_t>(st.st_size);
  }
  for (int shard = kFirstShard; shard <= kLastShard; ++shard) {
    if (::fstatat(dirFd, shardFileName(shard).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      bytes.shards += static_cast<uint64_t>(st.st_size);
    }
  }
  return bytes;
}
