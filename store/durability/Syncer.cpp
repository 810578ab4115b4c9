/*
 * Repeats StoreSync rounds on one thread, pausing for the interval before each, until stop() sets
 * the flag, wakes the thread and joins it. Each round is timed to tell slow episodes from quick
 * ones.
 */
#include "store/durability/Syncer.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "logs/colorlog.h"
#include "store/durability/StoreSync.h"

Syncer::Syncer(StoreSync& sync, std::chrono::milliseconds interval, Clock clock)
    : sync_(sync), interval_(interval), clock_(std::move(clock)) {}

Syncer::~Syncer() { stop(); }

bool Syncer::start(std::string& why) {
  try {
    thread_ = std::thread(&Syncer::run, this);
  } catch (const std::system_error& e) {
    why = e.what();
    return false;
  }
  return true;
}

void Syncer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable when start() never succeeded or an earlier stop() already joined, so the
  // destructor may call this again.
  if (thread_.joinable()) thread_.join();
}

void Syncer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // A stop during this wait cuts it short, and the round below still runs before the loop ends.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
    lock.unlock();
    round();
    lock.lock();
  }
}

void Syncer::round() {
  if (!sync_.mayChange()) return;  // latched: said so once, nothing more to sync
  const auto start = clock_();
  sync_.syncRound();
  const auto took = clock_() - start;
  // Rounds of 3, 4, 1 and 3 s count three slow ones but warn twice, since the 1 s round ends the
  // first episode.
  if (took <= kSlowRound) {
    inSlowEpisode_ = false;
    return;
  }
  slowRounds_.fetch_add(1, std::memory_order_relaxed);
  if (inSlowEpisode_) return;
  inSlowEpisode_ = true;
  char seconds[32];
  std::snprintf(seconds, sizeof(seconds), "%.1f", std::chrono::duration<double>(took).count());
  WARN("Syncer", std::string("syncing the store took ") + seconds +
                     " s; a machine crash may lose more than the last 2 s of changes until syncs are quick again");
}
