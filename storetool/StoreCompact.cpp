#include "StoreCompact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "Printable.h"
#include "StagedStore.h"
#include "StoreCheck.h"
#include "StoreIndex.h"
#include "StoreSnapshot.h"
#include "base/TestHooks.h"
#include "store/StoreVersion.h"
#include "store/directory/StoreDirectory.h"
#include "store/directory/StoreWriter.h"
#include "store/format/RecordChecksums.h"
#include "store/format/StoreFileNames.h"

namespace storetool {

namespace {

using Clock = std::chrono::steady_clock;

std::string systemError() { return std::strerror(errno); }

// Sizes of a store, for the summary.
struct StoreSize {
  uint64_t lines = 0;
  uint64_t metadataBytes = 0;
  uint64_t shardBytes = 0;
};

// The line count includes a torn last line: 5 whole lines and 3 stray bytes after them give 6.
StoreSize sizeOf(const CheckReport& report) {
  return {report.totalLines(), report.metadataBytes, report.shardBytes};
}

// False after saying why when the store must not be compacted; lists the
// records that --drop-damaged drops.
bool compactable(const CheckReport& report, const CompactOptions& options, const std::string& path,
                 std::ostream& err) {
  if (!report.isStore()) {
    err << "compact: refused: " << notAStore(report, path) << "\n";
    return false;
  }
  if (!report.unexpected.empty()) {
    // The directory is swapped as a whole: another file would vanish with it.
    err << "compact: refused: " << path << " holds files that are not the store's:";
    for (const auto& name : report.unexpected) err << " " << quoted(name);
    err << "\n";
    return false;
  }
  if (!report.metadataError.empty()) {
    err << "compact: refused: metadata.txt cannot be read: " << report.metadataError << "\n";
    return false;
  }
  if (report.damage() && !options.dropDamaged) {
    err << "compact: refused: the store is damaged (see below); --drop-damaged drops what cannot be served\n";
    printReport(report, err);
    return false;
  }
  for (const auto& record : report.damaged) {
    err << "compact: dropping key " << quoted(record.key) << " (" << record.shard << " at " << record.offset
        << "): " << record.why << "\n";
  }
  for (const auto& record : report.servedEarlier) err << takingEarlier("compact", record, "keeping", "dropped") << "\n";
  return true;
}

void printDryRun(const CheckReport& report, std::ostream& out) {
  // Damaged records are live keys too, so they come off the kept count: 10 live keys with 2
  // damaged print as 8 kept.
  out << "would reclaim " << report.reclaimableShardBytes() << " of " << report.shardBytes << " shard bytes and "
      << report.reclaimableMetadataBytes() << " of " << report.metadataBytes << " metadata bytes; "
      << report.liveKeys - report.damaged.size() << " live keys kept, " << report.deletedKeys
      << " deleted keys and " << report.damaged.size() << " damaged records dropped\n";
}

// Progress on a long run: keys done of total and the rate, once a second.
class Progress {
 public:
  Progress(size_t total, std::ostream& err) : total_(total), err_(err), start_(Clock::now()), last_(start_) {}
  void step(size_t done) {
    const auto now = Clock::now();
    // Also keeps the division below sound: last_ is never earlier than start_, so at least one
    // second has passed by then.
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    err_ << "compact: " << done << " of " << total_ << " keys, " << static_cast<uint64_t>(done / seconds)
         << " keys/s\n";
  }

 private:
  size_t total_;
  std::ostream& err_;
  Clock::time_point start_;
  Clock::time_point last_;
};

// Writes every servable live key, in the tool's order, into the staging
// directory through StoreWriter: the bytes pushKeyFile would write there.
bool writeStaged(const ServableRecords& servable, int stagingFd, std::ostream& err) {
  StoreWriter writer(stagingFd);
  Progress progress(servable.records.size(), err);
  std::string key, value;
  for (size_t i = 0; i < servable.records.size(); ++i) {
    const ServableRecords::Record& record = servable.records[i];
    key = record.key;
    value = servable.value(record);
    // The hook counts keys from 1. It is asked first, so when it fails a key, add was not called
    // for it and the writer may have no error to show; hence the test for an empty one.
    if (testhooks::writeFails(i + 1) || !writer.add(key, value)) {
      err << "compact: cannot write key " << quoted(key) << " into the new store"
          << (writer.error().empty() ? "" : ": " + writer.error()) << "\n";
      return false;
    }
    // Looks at the clock only at i = 0, 4096, 8192 and so on; a progress line waits for the first
    // such key after a second has passed.
    if (i % 4096 == 0) progress.step(i);
  }
  if (!writer.finish()) {
    err << "compact: cannot write the new store: " << writer.error() << "\n";
    return false;
  }
  return true;
}

// The new store's size from its files; its lines are one per key written.
// Not through a loader: a second index beside the old one would double the
// tool's peak memory.
StoreSize measure(int dirFd, uint64_t lines) {
  StoreSize size;
  size.lines = lines;
  DirectoryListing listing;
  std::string why;
  if (!listDirectory(dirFd, listing, why)) return size;
  for (const std::string& name : listing.storeFiles) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) continue;
    (name == kMetadataFileName || name == kChecksumsFileName ? size.metadataBytes : size.shardBytes) += static_cast<uint64_t>(st.st_size);
  }
  return size;
}

void printSummary(const std::string& path, const StoreSize& before, const StoreSize& after, size_t dropped,
                  size_t earlier, double seconds, std::ostream& out) {
  out << "compacted " << path << " in " << seconds << " s\n"
      << "  metadata lines: " << before.lines << " -> " << after.lines << "\n"
      << "  metadata bytes: " << before.metadataBytes << " -> " << after.metadataBytes << "\n"
      << "  shard bytes:    " << before.shardBytes << " -> " << after.shardBytes << "\n";
  if (dropped > 0) out << "  damaged records dropped: " << dropped << "\n";
  if (earlier > 0) out << "  keys kept as a server serves them, from an earlier line: " << earlier << "\n";
}

}  // namespace

namespace {

// A dry run writes nothing, so it takes no lock and reads the store as
// check does: one version of it, while a server serves and compacts it.
int dryRun(const std::string& dir, const CompactOptions& options, std::ostream& out, std::ostream& err) {
  StoreSnapshot snapshot;
  std::string why;
  if (!snapshot.open(dir, why)) {
    err << "compact: refused: " << why << "\n";
    return 1;
  }
  StoreIndex index;
  const CheckReport report = checkStore(index, nullptr, &snapshot);
  if (!compactable(report, options, dir, err)) return 1;
  printDryRun(report, out);
  return 0;
}

}  // namespace

int compactStore(const std::string& dir, const CompactOptions& options, std::ostream& out, std::ostream& err) {
  if (options.dryRun) return dryRun(dir, options, out, err);
  const auto start = Clock::now();
  StagedStore staged("compact", "compacting");
  if (!staged.open(dir, /*writing=*/true, err)) return 1;
  if (::fchdir(staged.dataFd()) != 0) {
    err << "compact: refused: cannot enter " << staged.path() << ": " << systemError() << "\n";
    return 1;
  }
  StoreIndex old;
  ServableRecords servable;
  const CheckReport report = checkStore(old, &servable);
  if (!compactable(report, options, staged.path(), err)) return 1;
  std::string why;
  if (!staged.begin(why)) {
    err << "compact: refused: " << why << "\n";
    staged.abandon(err);
    return 1;
  }
  if (!writeStaged(servable, staged.stagingFd(), err) || !staged.commit(why, err)) {
    if (!why.empty()) err << "compact: " << why << "\n";
    staged.abandon(err);
    err << "compact: failed; " << staged.path() << " is unchanged\n";
    return 1;
  }
  // stagingFd() is the new store now, at the data directory's name.
  const StoreSize after = measure(staged.stagingFd(), report.liveKeys - report.damaged.size());
  printSummary(staged.path(), sizeOf(report), after, report.damaged.size(), report.servedEarlier.size(),
               std::chrono::duration<double>(Clock::now() - start).count(), out);
  return 0;
}

}  // namespace storetool
