/*
 * Keeps two records of failed reads and writes: totals by operation and reason, and the runs of
 * failures still open by operation and file. A failure raises a total and opens or extends a run;
 * a success closes the run of its file. Both maps change only under one mutex, and an atomic copy
 * of the number of open runs lets a success return without locking when there are none. Runs are
 * tracked whether or not they are told on the log.
 */
#include "store/format/IoErrors.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "logs/colorlog.h"
#include "store/format/RegularFile.h"

namespace {

constexpr const char* kTag = "Tavrin";
constexpr int kAlwaysReported[] = {ENOSPC, EDQUOT, EROFS, EIO};

struct Episode {
  std::string reason;
  uint64_t failures = 0;
};

using OpAndName = std::pair<int, std::string>;  // (operation, file or reason)

// Guards counts and episodes; episodesOpen mirrors episodes.size(), for
// successes to read without the lock.
std::mutex mutex;
std::map<OpAndName, uint64_t> counts;     // by operation and reason
std::map<OpAndName, Episode> episodes;    // the open ones, by operation and file
std::atomic<size_t> episodesOpen{0};
std::atomic<bool> tell{false};

// The number stands for the operation in both map keys; endEpisode and ioErrorCounts turn it back,
// so 0 must stay Read.
int indexOf(IoOp op) { return op == IoOp::Read ? 0 : 1; }

std::string subject(IoOp op, const std::string& file) {
  return (op == IoOp::Read ? "reads of " : "writes to ") + file;
}

// The replies that stay as they are while the episode lasts.
const char* answered(IoOp op) {
  return op == IoOp::Read ? "gets of its keys that miss the cache are answered \"read failed for key:\""
                          : "the changes it fails are answered \"write failed for key:\"";
}

std::string described(int error) {
  if (error == 0) return "the system took fewer bytes than it was given";
  if (error == RegularFile::kNotARegularFile) return "not a regular file";
  return std::strerror(error);
}

// Ends the episode at `it`, with its INFO line when told. `mutex` held.
void endEpisode(std::map<OpAndName, Episode>::iterator it) {
  // Told before the erase, which invalidates `it` and the strings read through it.
  if (tell.load(std::memory_order_relaxed)) {
    INFO(kTag, subject(it->first.first == 0 ? IoOp::Read : IoOp::Write, it->first.second) + " succeed again, after " +
                   std::to_string(it->second.failures) + " failed (" + it->second.reason + ")");
  }
  episodes.erase(it);
  episodesOpen.store(episodes.size(), std::memory_order_relaxed);
}

}  // namespace

const char* ioOpName(IoOp op) { return op == IoOp::Read ? "read" : "write"; }

std::string ioReasonName(int error) {
  if (error == 0) return "short_write";
  if (error == RegularFile::kNotARegularFile) return "not_a_regular_file";
  // Null for a number the C library has no name for; the reason then carries the number, as in
  // "errno_9999".
  const char* name = ::strerrorname_np(error);
  return name != nullptr ? name : "errno_" + std::to_string(error);
}

void recordIoFailure(IoOp op, int error, const std::string& file) {
  const std::string reason = ioReasonName(error);
  std::lock_guard<std::mutex> lock(mutex);
  ++counts[{indexOf(op), reason}];
  auto it = episodes.find({indexOf(op), file});
  // Three ENOSPC failures and then an EIO on one file close the first episode with "after 3 failed
  // (ENOSPC)" and open another for EIO.
  if (it != episodes.end() && it->second.reason != reason) {
    endEpisode(it);
    it = episodes.end();
  }
  if (it == episodes.end()) {
    // Starts at 0 because the increment at the end counts this failure too, so a first failure
    // leaves 1.
    it = episodes.emplace(OpAndName{indexOf(op), file}, Episode{reason, 0}).first;
    episodesOpen.store(episodes.size(), std::memory_order_relaxed);
    if (tell.load(std::memory_order_relaxed)) {
      ERROR(kTag, subject(op, file) + " are failing: " + described(error) + " (" + reason + "); " + answered(op) +
                      " until a line says they succeed again");
    }
  }
  ++it->second.failures;
}

bool anyIoEpisodeOpen() { return episodesOpen.load(std::memory_order_relaxed) != 0; }

void recordIoSuccess(IoOp op, const std::string& file) {
  // A relaxed load is enough: the map itself is read only under the lock, and a success that
  // misses an episode just being opened leaves it to the next one.
  if (!anyIoEpisodeOpen()) return;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = episodes.find({indexOf(op), file});
  if (it != episodes.end()) endEpisode(it);
}

void tellIoEpisodes(bool on) { tell.store(on, std::memory_order_relaxed); }

std::vector<IoErrorCount> ioErrorCounts() {
  std::map<OpAndName, uint64_t> all;
  {
    // Held for the copy only, so that filling in and converting the list does not delay threads
    // recording failures.
    std::lock_guard<std::mutex> lock(mutex);
    all = counts;
  }
  for (int op = 0; op < 2; ++op) {
    // try_emplace leaves a count that is already there alone and adds only the missing ones, at 0.
    for (int error : kAlwaysReported) all.try_emplace({op, ioReasonName(error)}, 0);
  }
  std::vector<IoErrorCount> result;
  for (const auto& [key, count] : all) result.push_back({key.first == 0 ? IoOp::Read : IoOp::Write, key.second, count});
  return result;
}
