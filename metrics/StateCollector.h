// The figures a scrape reads as they are at that moment: the cache's size,
// the store's totals and files, its compactions, the connections held, the
// process.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "compaction/CompactionRecord.h"
#include "compaction/OnlineCompaction.h"
#include "store/index/StoreStats.h"

struct CacheFigures {
  uint64_t entries = 0;
  uint64_t capacity = 0;
};

struct ConnectionFigures {
  uint64_t held = 0;          // handed to the server and still open
  uint64_t bound = 0;         // the most held at once
  uint64_t boundReached = 0;  // times the bound was reached
};

// Reads its sources on the metrics endpoint's thread, one scrape at a
// time: each source must be safe to call from a thread other than those
// that change what it reads. The
// store's files are measured in the working directory.
class StateCollector : public prometheus::Collectable {
 public:
  struct Sources {
    std::function<CacheFigures()> cache;
    std::function<StoreStats()> store;
    std::function<ConnectionFigures()> connections;
    std::function<CompactionRecord::Figures()> compactions;
    std::function<StoreFileBytes()> files;  // of the store's current version
  };

  explicit StateCollector(Sources sources);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  Sources sources_;
};
