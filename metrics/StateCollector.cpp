/*
 * Builds, anew for each scrape, the list of metric families that describes the server at that
 * moment. The cache, store, file, compaction and connection figures come through the callbacks in
 * Sources; checksum mismatches, I/O errors, dropped log lines and the process's figures come from
 * functions called directly. The collector keeps no totals of its own, so a counter here grows
 * only as its source does. The sources are read one after the other, not under a common lock, so
 * figures from two of them may belong to slightly different moments.
 */
#include "metrics/StateCollector.h"

#include <string>
#include <utility>

#include "compaction/OnlineCompaction.h"
#include "logs/BoundedOutput.h"
#include "metrics/Families.h"
#include "metrics/ProcessFigures.h"
#include "store/format/IoErrors.h"
#include "store/format/ShardRecords.h"

namespace {

// An absent value leaves the whole family out of the scrape, so a figure the system would not tell
// is not mistaken for a real 0.
void addWhenKnown(std::vector<prometheus::MetricFamily>& families, const char* name, const char* help,
                  const std::optional<double>& value) {
  if (value) families.push_back(metrics::gauge(name, help, *value));
}

}  // namespace

// Collect calls each of the five callbacks without testing it, and an empty std::function throws
// std::bad_function_call, so all of them must be set before the collector is made.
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
  const StoreFileBytes files = sources_.files();
  families.push_back(gauge("tavrin_store_live_keys", "Keys whose latest record is a value.", store.liveKeys));
  families.push_back(gauge("tavrin_store_deleted_keys", "Keys whose latest record is a deletion.", store.deletedKeys));
  families.push_back(gauge("tavrin_store_metadata_lines", "Whole lines in metadata.txt.", store.metadataLines));
  families.push_back(gauge("tavrin_store_shard_bytes", "Bytes of the shard files on disk.", files.shards));
  families.push_back(gauge("tavrin_store_metadata_bytes", "Bytes of metadata.txt on disk.", files.metadata));
  families.push_back(
      gauge("tavrin_store_checksums_bytes", "Bytes of the records' checksums file on disk.", files.checksums));
  // A family with labels or several entries is filled in a local variable first and then moved
  // into the list; an entry added after the move would not reach the scrape.
  auto mismatches = metrics::family("tavrin_store_checksum_mismatches_total",
                                    "Reads of a record whose bytes did not match its checksum (answered read failed).",
                                    prometheus::MetricType::Counter);
  metrics::addCounter(mismatches, {}, checksumMismatches());
  families.push_back(std::move(mismatches));
  // Both operands are unsigned, so the subtraction is made only when the files hold more than the
  // live records. With 1000 shard bytes and 700 live ones the gauge shows 300; with 700 and 1000
  // it shows 0, where a plain subtraction would wrap to a number near 2^64.
  families.push_back(gauge("tavrin_store_reclaimable_shard_bytes",
                           "Shard bytes that compaction would free: the shards' bytes less the key and value bytes "
                           "of each live key's latest record.",
                           files.shards > store.liveRecordBytes ? files.shards - store.liveRecordBytes : 0));

  // Taken once for all the compaction families below, so that the run counts, the summed time and
  // the longest holds come from the same call and not from several, between which a compaction
  // could end.
  const CompactionRecord::Figures compactions = sources_.compactions();
  auto runs = metrics::family("tavrin_compactions_total", "Compactions the running server made, by result.",
                              prometheus::MetricType::Counter);
  metrics::addCounter(runs, {{"result", "done"}}, compactions.done);
  metrics::addCounter(runs, {{"result", "failed"}}, compactions.failed);
  families.push_back(std::move(runs));
  auto duration = metrics::family("tavrin_compaction_duration_seconds", "Time the compactions done took.",
                                  prometheus::MetricType::Summary);
  // The summary is filled by hand with a count and a sum and no quantiles, which is enough for a
  // mean: 4 compactions that took 10 seconds together give 2.5 seconds each. Both numbers cover
  // done compactions only; mixing in failed ones on one side would falsify the mean.
  prometheus::ClientMetric done;
  done.summary.sample_count = compactions.done;
  done.summary.sample_sum = compactions.doneSeconds;
  duration.metric.push_back(std::move(done));
  families.push_back(std::move(duration));
  families.push_back(gauge("tavrin_compaction_last_duration_seconds", "Time the last compaction done took.",
                           compactions.lastDoneSeconds));
  families.push_back(gauge("tavrin_compaction_longest_hold_seconds",
                           "Longest hold of the cache mutex by any compaction, done or failed.",
                           compactions.longestHoldSeconds));
  families.push_back(gauge("tavrin_compaction_last_longest_hold_seconds",
                           "Longest hold of the cache mutex by the last compaction, done or failed.",
                           compactions.lastLongestHoldSeconds));

  const ConnectionFigures connections = sources_.connections();
  families.push_back(
      gauge("tavrin_connections_held", "Connections handed to the server and still open.", connections.held));
  families.push_back(
      gauge("tavrin_connections_bound", "Connections the server holds at most at once.", connections.bound));
  families.push_back(metrics::counter("tavrin_connections_bound_reached_total",
                                      "Times the server reached its bound of connections and let new ones wait.",
                                      connections.boundReached));

  // One counter for each entry of ioErrorCounts, told apart by operation and reason together, so
  // the same reason met in two operations gives two series. When there are no entries the loop
  // adds nothing, and the family is still put in the list.
  auto ioErrors = metrics::family("tavrin_store_io_errors_total",
                                  "Reads and writes of the store's files that failed, by operation and by the "
                                  "reason the system gave (ENOSPC, EROFS, EIO, ...).",
                                  prometheus::MetricType::Counter);
  for (const IoErrorCount& c : ioErrorCounts()) {
    metrics::addCounter(ioErrors, {{"op", ioOpName(c.op)}, {"reason", c.reason}}, static_cast<double>(c.count));
  }
  families.push_back(std::move(ioErrors));

  families.push_back(metrics::counter("tavrin_log_lines_dropped_total",
                                      "Log lines dropped because standard output did not take them within the "
                                      "log's bound (a reader that is slow or stopped).",
                                      static_cast<double>(colorlog::droppedLines())));

  // Each of the four figures is absent or present by itself, so one that cannot be had does not
  // cost the others: where the descriptor limit is unlimited, maxDescriptors is empty and only
  // tavrin_process_max_fds is left out.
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
