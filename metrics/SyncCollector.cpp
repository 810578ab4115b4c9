/*
 * Turns the store's sync figures and the slow-round count into six metric families at each scrape.
 * Collect calls both sources afresh and keeps nothing between calls, so the running totals live in
 * the sources alone. Five families are counters and the last is a gauge.
 */
#include "metrics/SyncCollector.h"

#include "metrics/Families.h"

SyncCollector::SyncCollector(Sources sources) : sources_(std::move(sources)) {}

std::vector<prometheus::MetricFamily> SyncCollector::Collect() const {
  // One reading serves five of the families, so syncs, commits, changes, failures and refusal come
  // from the same call; slowRounds() is asked separately and may be slightly newer.
  const StoreSync::Figures figures = sources_.sync();
  std::vector<prometheus::MetricFamily> families;
  families.push_back(metrics::counter("tavrin_store_syncs_total",
                                      "fsync and fdatasync calls the store made on its files and directory.",
                                      static_cast<double>(figures.syncs)));
  families.push_back(metrics::counter("tavrin_store_synced_commits_total",
                                      "Commits (groups of changes) synced before their reply, with SYNC always.",
                                      static_cast<double>(figures.commits)));
  families.push_back(metrics::counter("tavrin_store_synced_changes_total",
                                      "Changes held by the commits synced before their reply, with SYNC always.",
                                      static_cast<double>(figures.changes)));
  families.push_back(metrics::counter("tavrin_store_sync_failures_total", "Syncs of the store's files that failed.",
                                      static_cast<double>(figures.failures)));
  families.push_back(metrics::counter("tavrin_store_slow_sync_rounds_total",
                                      "Background sync rounds (SYNC everysec) that took longer than 2 s.",
                                      static_cast<double>(sources_.slowRounds())));
  // A gauge, since it tells a present state and not a running total.
  families.push_back(metrics::gauge("tavrin_store_refusing_changes",
                                    "1 once a failed sync has made the store refuse every change until restarted.",
                                    figures.refusing ? 1.0 : 0.0));
  return families;
}
