// The store's syncs as a scrape reads them: how many were made, how many
// commits were made durable before their reply and how many changes they
// held (their ratio is the puts per group), the everysec rounds that were
// slow, and whether a failed sync has stopped all changes.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <functional>
#include <vector>

#include "store/durability/StoreSync.h"

// Reads its sources on the exposer's threads; each must be safe to call
// from any thread.
class SyncCollector : public prometheus::Collectable {
 public:
  struct Sources {
    std::function<StoreSync::Figures()> sync;
    std::function<uint64_t()> slowRounds;
  };

  explicit SyncCollector(Sources sources);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  Sources sources_;
};
