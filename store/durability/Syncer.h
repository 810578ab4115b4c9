// The everysec mode's thread: a StoreSync round about once a second, so no
// worker ever waits for a sync. A round that takes longer than the slow
// bound is counted; the first of an episode of such rounds is logged, once,
// and the episode ends with the first round under the bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class StoreSync;

// Owns its thread; stop() (or the destructor) ends it. Not copyable.
class Syncer {
 public:
  static constexpr std::chrono::milliseconds kInterval{1000};
  static constexpr std::chrono::milliseconds kSlowRound{2000};

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` times the rounds (the tests give one of their own).
  Syncer(StoreSync& sync, std::chrono::milliseconds interval = kInterval, Clock clock = std::chrono::steady_clock::now);
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Starts the thread; false, with `why`, when it cannot be made.
  bool start(std::string& why);
  // Runs a last round and ends the thread; waits for it.
  void stop();

  // Rounds slower than kSlowRound so far.
  uint64_t slowRounds() const { return slowRounds_.load(std::memory_order_relaxed); }

  // One round, timed and logged as the thread does it; for the thread, and
  // for tests that run rounds themselves (without start()).
  void round();

 private:
  void run();

  StoreSync& sync_;
  const std::chrono::milliseconds interval_;
  const Clock clock_;
  std::thread thread_;
  // Guards stopping_; signalled by stop().
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Only the thread's own (or the caller's of round(), without a thread).
  bool inSlowEpisode_ = false;
  std::atomic<uint64_t> slowRounds_{0};
};
