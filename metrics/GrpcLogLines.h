// gRPC's own log lines, written in the server's log in a bounded form: a
// caller must not be able to flood the log by being refused.
//
// A TLS handshake that fails (gRPC's "Handshake failed ..." line, one for
// every caller refused on the TLS port) is counted, and written at most once
// a tick: the first of a quiet tick at once, the others of the tick as one
// line with their count at the next tick. Every other line of gRPC's goes
// out as it is, at most kLinesPerTick of them a tick; the ones past that are
// counted and their number written at the next tick. The ticks are the
// caller's (the server ticks every kTick); nothing here reads a clock.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class GrpcLogLines : public prometheus::Collectable {
 public:
  enum class Severity { Debug, Info, Error };
  enum class Level { Info, Warn, Error };  // of the server's log
  struct Line {
    Level level;
    std::string message;
  };

  static constexpr std::chrono::seconds kTick{10};
  static constexpr size_t kLinesPerTick = 20;

  // The one the server routes gRPC's log to; never destroyed, so that
  // gRPC's threads may log until the process ends.
  static GrpcLogLines& process();

  // A line gRPC logs, from `file`:`line`: what to write now, if anything.
  // Any thread.
  std::optional<Line> take(Severity severity, std::string_view file, int line, std::string_view message);
  // A tick has passed: the lines that sum up what was held back during it.
  // Any thread.
  std::vector<Line> tick();

  uint64_t handshakesRefused() const { return handshakesRefused_.load(std::memory_order_relaxed); }
  uint64_t linesHeldBack() const { return linesHeldBack_.load(std::memory_order_relaxed); }

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  // Whether gRPC's `message` reports a refused TLS handshake.
  static bool refusedHandshake(std::string_view message);

  std::atomic<uint64_t> handshakesRefused_{0};  // all of them
  std::atomic<uint64_t> linesHeldBack_{0};      // all of them
  std::mutex mutex_;
  // Guarded by mutex_: the tick's state.
  bool handshakeWritten_ = false;     // a handshake line went out this tick
  uint64_t handshakesUnwritten_ = 0;  // refused this tick after that line
  std::string latestHandshake_;       // gRPC's words for the latest of them
  size_t linesWritten_ = 0;           // other lines this tick
  uint64_t linesUnwritten_ = 0;       // other lines held back this tick
};
