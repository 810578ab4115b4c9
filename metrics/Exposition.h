// The text a scrape gets: every collector's families in Prometheus's text
// format, after the endpoint's own (bytes sent, scrapes, their latencies),
// and the whole HTTP answer carrying it, gzipped for a client that accepts
// gzip.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Invariants: the collectors are shared with the caller and only read; the
// registry owns the three families of the endpoint's own, which the
// references point into. Used by one thread at a time (the endpoint's).
class Exposition {
 public:
  explicit Exposition(std::vector<std::shared_ptr<prometheus::Collectable>> collectors);

  // The whole answer to a scrape, status line to the last byte of the body,
  // saying "Connection: close" when `close` (the connection is closed after
  // it); the body's length in *bodyBytes.
  std::string answer(bool gzip, bool close, size_t* bodyBytes) const;
  // Counts a scrape whose answer carried `bodyBytes` and took `took`.
  void recordScrape(size_t bodyBytes, std::chrono::microseconds took);

  // The exposition text of every family, the endpoint's own first.
  std::string text() const;

 private:
  std::shared_ptr<prometheus::Registry> own_;
  prometheus::Counter& bytesTransferred_;
  prometheus::Counter& scrapes_;
  prometheus::Summary& latencies_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors_;
};

// The answer carrying an error `status` (see judgeRequestHead), the
// connection closed after it.
std::string errorAnswer(int status, const std::string& detail);
