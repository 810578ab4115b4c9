#include "metrics/StateCollector.h"

#include <string>
#include <utility>

#include "metrics/Families.h"
#include "metrics/ProcessFigures.h"
#include "metrics/StoreFootprint.h"

namespace {

void addWhenKnown(std::vector<prometheus::MetricFamily>& families, const char* name, const char* help,
                  const std::optional<double>& value) {
  if (value) families.push_back(metrics::gauge(name, help, *value));
}

}  // namespace

StateCollector::StateCollector(Sources sources) : sources_(std::move(sources)) {}

std::vector<prometheus::MetricFamily> StateCollector::Collect() const {
  using metrics::gauge;
  std::vector<prometheus::MetricFamily> families;

  const CacheFigures cache = sources_.cache();
  families.push_back(gauge("tavrin_cache_entries", "Entries in the serving cache.", cache.entries));
  families.push_back(
      gauge("tavrin_cache_capacity", "Entries the serving cache holds at most (CACHE_SIZE).", cache.capacity));

  // The files are measured after the totals are read: a change in between
  // shows as bytes reclaimable until the next scrape, never as fewer than 0.
  const StoreStats store = sources_.store();
  const StoreFootprint files = measureStoreFiles();
  families.push_back(gauge("tavrin_store_live_keys", "Keys whose latest record is a value.", store.liveKeys));
  families.push_back(gauge("tavrin_store_deleted_keys", "Keys whose latest record is a deletion.", store.deletedKeys));
  families.push_back(gauge("tavrin_store_metadata_lines", "Whole lines in metadata.txt.", store.metadataLines));
  families.push_back(gauge("tavrin_store_shard_bytes", "Bytes of the shard files on disk.", files.shardBytes));
  families.push_back(gauge("tavrin_store_metadata_bytes", "Bytes of metadata.txt on disk.", files.metadataBytes));
  families.push_back(gauge("tavrin_store_reclaimable_shard_bytes",
                           "Shard bytes that compaction would free: the shards' bytes less the key and value bytes "
                           "of each live key's latest record.",
                           files.shardBytes > store.liveRecordBytes ? files.shardBytes - store.liveRecordBytes : 0));

  const ConnectionFigures connections = sources_.connections();
  families.push_back(
      gauge("tavrin_connections_held", "Connections handed to the server and still open.", connections.held));
  families.push_back(
      gauge("tavrin_connections_bound", "Connections the server holds at most at once.", connections.bound));
  families.push_back(metrics::counter("tavrin_connections_bound_reached_total",
                                      "Times the server reached its bound of connections and let new ones wait.",
                                      connections.boundReached));

  const ProcessFigures process = readProcessFigures();
  addWhenKnown(families, "tavrin_process_resident_memory_bytes", "Resident memory of the server process.",
               process.residentBytes);
  addWhenKnown(families, "tavrin_process_open_fds", "Open file descriptors of the server process.",
               process.openDescriptors);
  addWhenKnown(families, "tavrin_process_max_fds", "The server process's limit on open file descriptors.",
               process.maxDescriptors);
  addWhenKnown(families, "tavrin_process_start_time_seconds",
               "Start time of the server process, in seconds since the Unix epoch.", process.startTimeSeconds);
  return families;
}
