#include "store/Store.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <new>
#include <utility>

#include "kvcache/MutexGuard.h"
#include "logs/colorlog.h"
#include "store/MetadataLine.h"
#include "store/RecordChecksums.h"
#include "store/ShardBytes.h"
#include "store/ShardCuts.h"
#include "store/StoreSync.h"
#include "store/StoreLimits.h"
#include "store/TestHooks.h"

namespace {

constexpr const char* kTag = "Store";

std::string absolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The metadata line that makes the record the key's current one.
std::string liveLine(const std::string& key, uint64_t valueOffset, size_t valueSize) {
  MetadataLine line;
  line.key = key;
  line.val_size = static_cast<int32_t>(valueSize);
  line.offset = valueOffset;
  line.deleted = false;
  return formatMetadataLine(line);
}

// The names of the shards the records of `group` lie in, each once: the
// files a sync mode syncs before the group's lines; none with SYNC no.
const std::vector<std::string>& shardsOf(const std::vector<PutGroup::Put*>& group) {
  thread_local std::vector<std::string> shards;
  shards.clear();
  if (StoreSync::process().mode() == SyncMode::No) return shards;
  for (const PutGroup::Put* p : group) shards.push_back(ShardBytes::name(ShardBytes::shardOf(p->key)));
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  return shards;
}

// Writes a change's lines to the version's log as the sync mode asks
// (StoreSync): refused while latched; the shards the lines point into
// synced before them, the log after them, when the mode says so. True when
// the change stands; false with no part of the lines left in the file.
// `shardsSynced`: the shards' syncs were done already (a group's, before
// the lock was taken).
// `sums`: the checksums of the lines' records, in their order (none: a
// deletion's line).
bool writeChange(StoreVersion& version, const std::string& lines, const std::vector<std::optional<uint64_t>>& sums,
                 const std::vector<std::string>& shards, uint64_t changes, std::string* why,
                 bool shardsSynced = false) {
  StoreSync& sync = StoreSync::process();
  if (!sync.mayChange() || (!shardsSynced && !sync.beforeLines(version.dirFd(), shards))) return false;
  if (!version.log.append(lines, sums, why)) return false;
  if (sync.afterLines(version.dirFd(), shards, changes)) return true;
  // Written but not synced: the change fails, and its lines go again so
  // that neither this run nor the next load takes them as made.
  version.log.takeBack(lines);
  return false;
}

// Neither fits the index's record otherwise (nor passes storeRefusal()).
bool fitsTheIndex(const std::string& key, size_t valueSize) {
  return key.size() <= kMaxKeyBytes && valueSize <= kMaxValueBytes;
}

}  // namespace

Store::Store(std::shared_ptr<StoreVersion> first, std::string path)
    : current_(std::move(first)), path_(absolutePath(path)) {}

bool Store::put(PutGroup::Put& put, Committer& committer) {
  put.recordSum = recordChecksum(put.key, put.value);
  WriteGate::Pass pass(gate_);
  const std::optional<uint64_t> offset = versionForPass(pass).append(put.key, put.value, &put.cutEpoch);
  if (!offset) return false;
  put.valueOffset = *offset;
  testhooks::fires("put-appended");
  group_.commit(put, [this, &committer](const std::vector<PutGroup::Put*>& group) { commitGroup(group, committer); });
  return true;
}

bool Store::submit(PutGroup::Put& put, Committer& committer) {
  put.recordSum = recordChecksum(put.key, put.value);
  put.pass.emplace(gate_);
  const std::optional<uint64_t> offset = versionForPass(*put.pass).append(put.key, put.value, &put.cutEpoch);
  if (!offset) {
    put.pass.reset();
    return false;
  }
  put.valueOffset = *offset;
  group_.submit(put, [this, &committer](const std::vector<PutGroup::Put*>& group) { commitGroup(group, committer); });
  return true;
}

void Store::commitGroup(const std::vector<PutGroup::Put*>& group, Committer& committer) {
  // Detached puts leave the write gate once their group is committed, or
  // failed, whatever ends the commit.
  struct LeaveGate {
    const std::vector<PutGroup::Put*>& group;
    ~LeaveGate() {
      for (PutGroup::Put* p : group) p->pass.reset();
    }
  } leaveGate{group};
  // Reused from group to group by each worker: a group allocates nothing once warm.
  thread_local std::string log;
  log.clear();
  std::string why;
  // The group's records are in their shards already: their syncs (SYNC
  // always) need no lock, and run beside the commit of the group before. A
  // sync that fails latches the store, which fails the group under the lock.
  const std::vector<std::string>& shards = shardsOf(group);
  StoreSync::process().beforeLines(versionOfGroup().dirFd(), shards);
  {
    TimedGuard lock(mutex, lockStats, LockedOp::Put);
    if (tryCommit(group, shards, committer, log, why)) {
      for (PutGroup::Put* p : group) {
        if (p->recordCut) {
          committer.failed(*p, log);
        } else {
          committer.committed(*p, log);
        }
      }
    } else {
      if (!why.empty()) colorlog::appendLine(log, colorlog::kErrorColour, group.front()->logPrefix, kTag, why);
      for (PutGroup::Put* p : group) committer.failed(*p, log);
    }
    colorlog::writeLines(log);
  }
  if (log.capacity() > 65536) std::string().swap(log);  // keep no huge buffer around
}

bool Store::tryCommit(const std::vector<PutGroup::Put*>& group, const std::vector<std::string>& shards,
                      Committer& committer, std::string& log, std::string& why) {
  thread_local std::string lines;
  thread_local std::vector<std::optional<uint64_t>> sums;
  thread_local std::vector<MetadataIndex::Prior> priors;
  StoreVersion& version = *current_;
  size_t applied = 0;
  try {
    // A shard found cut since the last commit is settled before any of this
    // group's lines can name bytes there; a put whose record the cut took
    // fails, the key's earlier record standing.
    if (!settleCuts(committer, why)) return false;
    lines.clear();
    sums.clear();
    priors.clear();
    priors.reserve(group.size());
    for (size_t i = 0; i < group.size(); ++i) {
      PutGroup::Put* p = group[i];
      if (!fitsTheIndex(p->key, p->value.size())) return false;
      p->recordCut = version.shardLengths.cutSince(ShardBytes::shardOf(p->key), p->cutEpoch,
                                                   p->valueOffset + p->value.size());
      priors.emplace_back();
      if (p->recordCut) continue;
      // Each key's entry before the group: a key the group holds twice is
      // put back to it twice, which leaves it so.
      priors.back() = version.index.prior(p->key);
      // Told before the records go in: afterwards every key of the group is live.
      p->outcome.reply = liveBefore(group, i, committer, priors.back()) ? ReplyKind::Updated : ReplyKind::Stored;
      lines += liveLine(p->key, p->valueOffset, p->value.size());
      sums.push_back(p->recordSum);
    }
    // Room for the whole group before its lines are written: the index
    // takes every record (growing where it must), the cache room for its
    // replies and lines.
    for (PutGroup::Put* p : group) {
      if (testhooks::fires("index-set")) throw std::bad_alloc();
      if (!p->recordCut) {
        version.index.setLive(p->key, p->valueOffset, static_cast<int32_t>(p->value.size()), checkTagOf(p->recordSum));
      }
      ++applied;
    }
    for (PutGroup::Put* p : group) committer.prepare(*p, log);
    // The one write of the group, its syncs around it; nothing that can
    // fail comes after it.
    const auto changes = static_cast<uint64_t>(std::count_if(group.begin(), group.end(), [](const PutGroup::Put* p) { return !p->recordCut; }));
    if (changes == 0 || writeChange(version, lines, sums, shards, changes, &why, /*shardsSynced=*/true)) {
      for (PutGroup::Put* p : group) {
        if (!p->recordCut) version.index.countLine();
      }
      return true;
    }
  } catch (...) {
    // Out of memory, in the index or the cache: the group fails whole.
  }
  while (applied > 0) {
    --applied;
    if (!group[applied]->recordCut) version.index.restore(group[applied]->key, priors[applied]);
  }
  return false;
}

bool Store::liveBefore(const std::vector<PutGroup::Put*>& group, size_t i, Committer& committer,
                       const MetadataIndex::Prior& prior) {
  const std::string& key = group[i]->key;
  for (size_t j = 0; j < i; ++j) {
    if (group[j]->key == key && !group[j]->recordCut) return true;
  }
  return committer.holds(key) || prior.live.has_value();
}

bool Store::commitRecord(const std::string& key, uint64_t valueOffset, size_t valueSize, uint32_t epoch,
                         uint64_t sum, Committer& committer) {
  if (!fitsTheIndex(key, valueSize)) return false;
  StoreVersion& version = *current_;
  try {
    std::string why;
    if (!settleCuts(committer, why)) {
      if (!why.empty()) ERROR(kTag, why);
      return false;
    }
    if (version.shardLengths.cutSince(ShardBytes::shardOf(key), epoch, valueOffset + valueSize)) return false;
    const std::string line = liveLine(key, valueOffset, valueSize);
    const MetadataIndex::Prior prior = version.index.prior(key);
    version.index.setLive(key, valueOffset, static_cast<int32_t>(valueSize), checkTagOf(sum));
    std::vector<std::string> shards;
    if (StoreSync::process().mode() != SyncMode::No) shards.push_back(ShardBytes::name(ShardBytes::shardOf(key)));
    if (!writeChange(version, line, {sum}, shards, 1, &why)) {
      version.index.restore(key, prior);
      if (!why.empty()) ERROR(kTag, why);
      return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  version.index.countLine();
  return true;
}

bool Store::settleCuts(Committer& committer, std::string& why) {
  StoreVersion& version = *current_;
  if (!version.shardLengths.unsettled()) return true;
  std::vector<ShardLengths::Cut> cuts = version.shardLengths.settle();
  CutSettlement plan;
  try {
    if (!planCutSettlement(version, cuts, plan, why)) {
      version.shardLengths.unsettle(cuts);
      return false;
    }
  } catch (...) {
    version.shardLengths.unsettle(cuts);
    throw;
  }
  // One write for every key the cuts settle, as any change's lines.
  if (!plan.lines.empty() && !writeChange(version, plan.lines, plan.sums, {}, plan.changes.size(), &why)) {
    version.shardLengths.unsettle(cuts);
    return false;
  }
  applyCutSettlement(version, plan);
  for (const CutSettlement::Change& change : plan.changes) committer.dropped(change.key);
  for (const std::string& line : plan.report()) ERROR(kTag, line);
  return true;
}

int Store::deleteKey(const std::string& key) {
  StoreVersion& version = *current_;
  std::optional<IndexRecord> record = version.index.find(key);
  if (!record) return 0;
  MetadataLine line;
  line.key = key;
  line.val_size = record->val_size;
  line.offset = record->offset;
  line.deleted = true;
  std::string why;
  // The log leaves no part of a failed line, so the key stays live on disk
  // as it does here. A deletion points into no record: only the log is
  // synced for it.
  if (!writeChange(version, formatMetadataLine(line), {std::nullopt}, {}, 1, &why)) {
    if (!why.empty()) ERROR(kTag, why);
    return -1;
  }
  version.index.countLine();
  version.index.setDeleted(key);
  return 1;
}

void Store::swapIn(std::shared_ptr<StoreVersion> next) {
  if (current_->shardLengths.armed()) next->shardLengths.arm(next->dirFd());
  StoreSync::process().follow();
  current_ = std::move(next);
}

StoreStats Store::stats() {
  MutexGuard lock(mutex);
  return current_->index.stats();
}
