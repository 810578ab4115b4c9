#include "compaction/CompactionScheduler.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/GiveBackMemory.h"
#include "base/MutexLock.h"
#include "logs/colorlog.h"

namespace {

constexpr const char* kTag = "Compaction";
// How often the thread wakes to see whether a compaction is due.
constexpr std::chrono::milliseconds kPoll = CompactionSchedulerRest::kLook;

sigset_t requestSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

std::string milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", ms);
  return text;
}

}  // namespace

void CompactionScheduler::blockRequestSignal() {
  const sigset_t set = requestSignal();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CompactionScheduler::CompactionScheduler(ServingStore store, CompactionSettings settings, CompactionRecord* record)
    : store_(store), settings_(settings), record_(record), nextAutomatic_(Clock::now()) {}

CompactionScheduler::~CompactionScheduler() {
  stop_ = true;
  // A thread never started is not joinable, and joining it would throw. Otherwise this can wait
  // out one poll or a whole run, since stop_ is read only between rounds.
  if (thread_.joinable()) thread_.join();
}

bool CompactionScheduler::start(std::string& why) {
  try {
    thread_ = std::thread(&CompactionScheduler::loop, this);
  } catch (const std::system_error& e) {
    why = e.what();
    return false;
  }
  return true;
}

bool CompactionScheduler::requested(std::chrono::milliseconds wait) {
  const sigset_t set = requestSignal();
  // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  timespec timeout{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000};
  // A timeout or an interrupted wait returns -1 and so counts as no request.
  return sigtimedwait(&set, nullptr, &timeout) == SIGUSR1;
}

void CompactionScheduler::loop() {
  bool cleared = false;
  std::string why;
  // Done before the first wait; a failure is only logged and the loop still runs.
  if (!clearCompactionLeftovers(store_.store.path(), cleared, why)) {
    ERROR(kTag, why);
  } else if (cleared) {
    INFO(kTag, "cleared the staging directory an interrupted compaction left");
  }
  while (!stop_) {
    if (requested(kPoll)) {
      runOne("on SIGUSR1");
    } else if (settings_.automatic() && Clock::now() >= nextAutomatic_) {
      startIfDue();
    }
  }
}

void CompactionScheduler::startIfDue() {
  const StoreStats stats = store_.store.stats();
  const StoreFileBytes files = storeFileBytes(store_.store);
  if (!compactionDue(settings_, stats, files)) return;
  // compactionDue has already turned down a total of 0, so this cannot divide by zero.
  const uint64_t share = reclaimableBytes(stats, files) * 100 / files.total();
  runOne("by itself: about " + std::to_string(share) + "% of the store reclaimable, COMPACT_PERCENT " +
         std::to_string(settings_.percent));
}

void CompactionScheduler::runOne(const std::string& why) {
  INFO(kTag, "compaction started " + why + "; store of " + std::to_string(storeFileBytes(store_.store).total()) + " bytes");
  const CompactionOutcome outcome = compactOnline(store_);
  // The index that served before, or the new one that failed, is gone now.
  giveBackFreeMemory();
  if (record_ != nullptr) record_->add(outcome);
  if (outcome.done) {
    INFO(kTag, "compaction done: " + std::to_string(outcome.bytesBefore) + " -> " +
                   std::to_string(outcome.bytesAfter) + " bytes in " + milliseconds(outcome.seconds * 1000) +
                   " ms; longest hold of the cache mutex " + milliseconds(outcome.holds.longestMs) + " ms (" +
                   outcome.holds.histogram() + ")");
    // Counted from the end of the run: one of 2 s rests 18 s.
    nextAutomatic_ = Clock::now() + rest_.afterSuccess(std::chrono::duration<double>(outcome.seconds));
    return;
  }
  // Called once per failure, because each call doubles the next wait; the log below reuses the
  // result.
  const std::chrono::seconds wait = rest_.afterFailure();
  nextAutomatic_ = Clock::now() + wait;
  ERROR(kTag, "compaction failed, the old store serves on: " + outcome.error +
                  (settings_.automatic() ? "; next automatic try in " + std::to_string(wait.count()) + " s" : ""));
}
