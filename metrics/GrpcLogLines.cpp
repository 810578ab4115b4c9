/*
 * Decides for each line gRPC logs whether it is written now or only counted, and at each tick
 * turns the counts into summary lines. Per-tick state is shared by take and tick under one mutex,
 * while the running totals are atomics that Collect reads without it. tick must be called
 * regularly, since nothing else renews the allowance of lines.
 */
#include "metrics/GrpcLogLines.h"

#include "metrics/Families.h"

namespace {

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

}  // namespace

// Initialization of a function-local static is thread-safe, so the first calls may come from
// several threads at once.
GrpcLogLines& GrpcLogLines::process() {
  static GrpcLogLines* lines = new GrpcLogLines();
  return *lines;
}

bool GrpcLogLines::refusedHandshake(std::string_view message) {
  return message.substr(0, sizeof "Handshake failed" - 1) == "Handshake failed";
}

std::optional<GrpcLogLines::Line> GrpcLogLines::take(Severity severity, std::string_view file, int line,
                                                     std::string_view message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (refusedHandshake(message)) {
    handshakesRefused_.fetch_add(1, std::memory_order_relaxed);
    if (handshakeWritten_) {
      ++handshakesUnwritten_;
      latestHandshake_.assign(message);
      return std::nullopt;
    }
    handshakeWritten_ = true;
    return Line{Level::Warn, "TLS handshake refused: " + std::string(message)};
  }
  if (linesWritten_ >= kLinesPerTick) {
    linesHeldBack_.fetch_add(1, std::memory_order_relaxed);
    ++linesUnwritten_;
    return std::nullopt;
  }
  ++linesWritten_;
  // Debug and Info both come out as Info.
  return Line{severity == Severity::Error ? Level::Error : Level::Info,
              "gRPC: " + std::string(message) + " (" + std::string(baseName(file)) + ":" + std::to_string(line) +
                  ")"};
}

// After 3 unwritten refusals the summary says "3 more", and handshakeWritten_ stays true, so a
// refusal in the new tick is counted too. A tick with none unwritten lets the next refusal out at
// once.
std::vector<GrpcLogLines::Line> GrpcLogLines::tick() {
  std::vector<Line> lines;
  std::lock_guard<std::mutex> lock(mutex_);
  // The line that sums up the tick is the next tick's one handshake line.
  handshakeWritten_ = handshakesUnwritten_ > 0;
  if (handshakesUnwritten_ > 0) {
    lines.push_back({Level::Warn, std::to_string(handshakesUnwritten_) + " more TLS handshakes refused in the last " +
                                      seconds(kTick) + ", the latest: " + latestHandshake_});
  }
  if (linesUnwritten_ > 0) {
    lines.push_back({Level::Warn, std::to_string(linesUnwritten_) + " more lines of gRPC's not shown in the last " +
                                      seconds(kTick) + " (at most " + std::to_string(kLinesPerTick) +
                                      " are shown)"});
  }
  // Reset under the same lock that read the counts, so a line taken meanwhile falls in one tick or
  // the other and is not lost.
  handshakesUnwritten_ = 0;
  linesUnwritten_ = 0;
  linesWritten_ = 0;
  latestHandshake_.clear();
  return lines;
}

std::vector<prometheus::MetricFamily> GrpcLogLines::Collect() const {
  return {metrics::counter("tavrin_tls_handshakes_refused_total",
                           "TLS handshakes the port refused, as gRPC reports them: callers without a certificate "
                           "the port takes, or not speaking TLS.",
                           static_cast<double>(handshakesRefused())),
          metrics::counter("tavrin_grpc_log_lines_held_back_total",
                           "Lines of gRPC's own log not written, past the most written in 10 s.",
                           static_cast<double>(linesHeldBack()))};
}
