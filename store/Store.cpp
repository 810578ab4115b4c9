#include "store/Store.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <new>
#include <utility>

#include "base/MutexLock.h"
#include "base/TestHooks.h"
#include "logs/colorlog.h"
#include "store/CutSettlement.h"
#include "store/durability/StoreSync.h"
#include "store/format/MetadataLine.h"
#include "store/format/RecordCheck.h"
#include "store/format/RecordChecksums.h"
#include "store/format/StoreFileNames.h"

namespace {

constexpr const char* kTag = "Store";
using Kind = PutGroup::Put::Kind;

std::string absolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool sameRecord(const std::optional<IndexRecord>& a, const IndexRecord& b) {
  return a && a->offset == b.offset && a->val_size == b.val_size && a->deleted == b.deleted;
}

// What the writer keeps of the group it leads, reused from group to group
// by each writer thread: a group allocates nothing once warm.
struct GroupPlan {
  std::string lines;                // the group's lines, in its order
  std::vector<std::optional<uint64_t>> sums;  // their records' checksums (none for a deletion)
  std::vector<std::string> shards;  // the shards its put lines point into, each once
  std::vector<char> writes;         // per change: 1 when it has a line
  std::vector<LiveIndex::Prior> priors;
  CutSettlement settlement;         // the cuts found since the last group, settled first
  std::vector<LiveIndex::Prior> settledPriors;  // per settlement change, to be put back
  bool synced = false;              // the group has a change a crash could lose (not only write-backs)
  uint64_t changes = 0;             // its puts and deletes that write a line
  std::string log;                  // the log lines of its calls
  std::string why;                  // why the log refused its lines

  void clear() {
    lines.clear();
    sums.clear();
    shards.clear();
    writes.clear();
    priors.clear();
    settlement = CutSettlement{};
    settledPriors.clear();
    synced = false;
    changes = 0;
    log.clear();
    why.clear();
  }
};

GroupPlan& groupPlan() {
  thread_local GroupPlan plan;
  return plan;
}

// The key's latest record as the group's changes before `i` leave it, or
// the index's when none of them touches the key; nullopt when not live.
std::optional<IndexRecord> latestBefore(const std::vector<PutGroup::Put*>& group, size_t i,
                                        const std::vector<char>& writes, const LiveIndex& index) {
  const std::string& key = group[i]->key;
  for (size_t j = i; j-- > 0;) {
    const PutGroup::Put& p = *group[j];
    if (p.key != key || !writes[j]) continue;
    if (p.kind == Kind::Delete) return std::nullopt;
    return IndexRecord{p.valueOffset, static_cast<int32_t>(p.value.size()), false};
  }
  return index.find(key);
}

bool touchedBefore(const std::vector<PutGroup::Put*>& group, size_t i) {
  for (size_t j = 0; j < i; ++j) {
    if (group[j]->key == group[i]->key) return true;
  }
  return false;
}

}  // namespace

Store::Store(std::shared_ptr<StoreVersion> first, std::string path)
    : current_(std::move(first)), path_(absolutePath(path)) {}

bool Store::put(PutGroup::Put& put, PutCallbacks& callbacks) {
  // While latched, nothing more is appended: the change would be refused.
  if (!StoreSync::process().mayChange()) return false;
  std::optional<SwapBarrier::Pass> pass;
  enterGate(pass, callbacks);
  put.recordSum = recordChecksum(put.key, put.value);  // outside the lock, before the append
  const std::optional<uint64_t> offset = versionForPass(*pass).append(put.key, put.value, &put.cutEpoch);
  if (!offset) return false;
  put.valueOffset = *offset;
  testhooks::fires("put-appended");
  group_.commit(put, [this, &callbacks](const std::vector<PutGroup::Put*>& group) { commitGroup(group, callbacks); });
  return true;
}

bool Store::submit(PutGroup::Put& put, PutCallbacks& callbacks) {
  if (!appendDetached(put, callbacks)) return false;
  group_.submit(put, [this, &callbacks](const std::vector<PutGroup::Put*>& group) { commitGroup(group, callbacks); });
  return true;
}

bool Store::queue(PutGroup::Put& put, PutCallbacks& callbacks) {
  if (!appendDetached(put, callbacks)) return false;
  group_.queue(put);
  return true;
}

void Store::commitQueued(PutCallbacks& callbacks) {
  group_.leadQueued([this, &callbacks](const std::vector<PutGroup::Put*>& group) { commitGroup(group, callbacks); });
}

void Store::enterGate(std::optional<SwapBarrier::Pass>& pass, PutCallbacks& callbacks) {
  // At a closed barrier the changes queued and not led (queue()) are committed
  // first, their passes released: the barrier waits for them.
  struct LeadQueued {
    Store* store;
    PutCallbacks* callbacks;
    static void run(void* context) {
      auto* self = static_cast<LeadQueued*>(context);
      self->store->commitQueued(*self->callbacks);
    }
  } queued{this, &callbacks};
  const SwapBarrier::BeforeWaiting before{&LeadQueued::run, &queued};
  pass.emplace(barrier_, &before);
}

bool Store::appendDetached(PutGroup::Put& put, PutCallbacks& callbacks) {
  if (!StoreSync::process().mayChange()) return false;
  enterGate(put.pass, callbacks);
  put.recordSum = recordChecksum(put.key, put.value);  // outside the lock, before the append
  const std::optional<uint64_t> offset = versionForPass(*put.pass).append(put.key, put.value, &put.cutEpoch);
  if (!offset) {
    put.pass.reset();
    return false;
  }
  put.valueOffset = *offset;
  return true;
}

void Store::change(PutGroup::Put& change, PutCallbacks& callbacks) {
  std::optional<SwapBarrier::Pass> pass;
  enterGate(pass, callbacks);
  group_.commit(change, [this, &callbacks](const std::vector<PutGroup::Put*>& group) { commitGroup(group, callbacks); });
}

bool Store::planGroup(const std::vector<PutGroup::Put*>& group, StoreVersion& version, PutCallbacks& callbacks) {
  GroupPlan& plan = groupPlan();
  const bool syncsShards = StoreSync::process().mode() != SyncMode::No;
  // No line is in flight now (this thread holds the lead, the groups
  // before are applied): the file's length is the applied one.
  if (version.appliedLogLength < 0) {
    uint64_t length = 0;
    if (version.appliedLog(length, plan.why)) version.appliedLogLength = static_cast<int64_t>(length);
    plan.why.clear();
  }
  // A shard found cut since the last group is settled before any of this
  // group's lines can name bytes there: the settlement's lines go first in
  // the group's one write. Rare, so the settlement's read of metadata.txt
  // (CutSettlement) is done here, under the lock, where the index holds still.
  if (version.shardLengths.unsettled()) {
    std::vector<ShardLengths::Cut> cuts = version.shardLengths.settle();
    bool planned = false;
    try {
      planned = planCutSettlement(version, cuts, plan.settlement, plan.why);
    } catch (...) {
      version.shardLengths.unsettle(cuts);
      plan.settlement = CutSettlement{};
      throw;
    }
    if (!planned) {
      version.shardLengths.unsettle(cuts);
      plan.settlement = CutSettlement{};
      return false;
    }
    plan.lines = plan.settlement.lines;
    plan.sums = plan.settlement.sums;
    plan.synced = !plan.lines.empty();
    plan.changes = plan.settlement.changes.size();
  }
  plan.writes.assign(group.size(), 0);
  for (size_t i = 0; i < group.size(); ++i) {
    PutGroup::Put& p = *group[i];
    switch (p.kind) {
      case Kind::Settle:
        continue;  // the cuts are settled by every group, above
      case Kind::Put:
        // A put whose record a cut found since its append took fails, with
        // no line: the key's earlier record stands.
        p.recordCut = recordCut(version, p);
        if (p.recordCut) break;
        if (!StoreVersion::addLiveLine(plan.lines, p.key, p.valueOffset, p.value.size())) return false;
        plan.sums.push_back(p.recordSum);
        plan.writes[i] = 1;
        plan.synced = true;
        ++plan.changes;
        if (syncsShards) plan.shards.push_back(RecordCheck::name(RecordCheck::shardOf(p.key)));
        break;
      case Kind::Delete: {
        // A deletion points into no record: only the log is synced for it.
        const std::optional<IndexRecord> record = latestBefore(group, i, plan.writes, version.index);
        p.wasLive = record.has_value();
        if (!record) break;
        MetadataLine line;
        line.key = p.key;
        line.val_size = record->val_size;
        line.offset = record->offset;
        line.deleted = true;
        plan.lines += formatMetadataLine(line);
        plan.sums.push_back(std::nullopt);
        plan.writes[i] = 1;
        plan.synced = true;
        ++plan.changes;
        break;
      }
      case Kind::WriteBack:
        // Only while the key still has the record the get read, in the
        // version it read it in, and is not cached meanwhile: otherwise the
        // change that came between stands, and the copy is left
        // unreferenced. Never synced: the line before it still stands.
        if (p.readVersion != &version || touchedBefore(group, i) || callbacks.holds(p.key) ||
            !sameRecord(version.index.find(p.key), p.readRecord)) {
          break;
        }
        p.recordCut = recordCut(version, p);
        if (p.recordCut) break;
        if (!StoreVersion::addLiveLine(plan.lines, p.key, p.valueOffset, p.value.size())) break;
        plan.sums.push_back(p.recordSum);
        plan.writes[i] = 1;
        break;
    }
    callbacks.prepare(p, plan.log);
  }
  std::sort(plan.shards.begin(), plan.shards.end());
  plan.shards.erase(std::unique(plan.shards.begin(), plan.shards.end()), plan.shards.end());
  plan.priors.reserve(group.size());
  return true;
}

bool Store::applyGroup(const std::vector<PutGroup::Put*>& group, StoreVersion& version) {
  GroupPlan& plan = groupPlan();
  const std::vector<CutSettlement::Change>& settled = plan.settlement.changes;
  size_t applied = 0;
  try {
    // The settlement's lines came first in the file, so it goes first here.
    plan.settledPriors.reserve(settled.size());
    for (const CutSettlement::Change& change : settled) plan.settledPriors.push_back(version.index.prior(change.key));
    if (!settled.empty()) applyCutSettlement(version, plan.settlement);
    for (; applied < group.size(); ++applied) {
      PutGroup::Put& p = *group[applied];
      plan.priors.push_back(version.index.prior(p.key));
      if (!plan.writes[applied]) continue;
      if (p.kind == Kind::Put) p.wasLive = plan.priors.back().live.has_value();
      if (testhooks::fires("index-set")) throw std::bad_alloc();
      if (p.kind == Kind::Delete) {
        version.index.setDeleted(p.key);
        version.index.countLine();
        continue;
      }
      // A cut found while the lines were written that took this record:
      // the change fails, but its line stands, so the index takes it too;
      // the cut waits for the next group (its finder's, which is queued
      // behind this one), whose settlement restates the key's earlier
      // record on disk, in the index and in the cache.
      p.recordCut = recordCut(version, p);
      version.applyLive(p.key, p.valueOffset, p.value.size(), checkTagOf(p.recordSum));
    }
    return true;
  } catch (...) {
    // Out of memory in the index: the group fails whole.
  }
  while (applied > 0) {
    --applied;
    if (plan.writes[applied]) version.index.restore(group[applied]->key, plan.priors[applied]);
  }
  for (size_t i = plan.settledPriors.size(); i-- > 0;) version.index.restore(settled[i].key, plan.settledPriors[i]);
  return false;
}

bool Store::recordCut(StoreVersion& version, const PutGroup::Put& change) {
  return version.shardLengths.cutSince(RecordCheck::shardOf(change.key), change.cutEpoch,
                                       change.valueOffset + change.value.size());
}

void Store::commitGroup(const std::vector<PutGroup::Put*>& group, PutCallbacks& callbacks) {
  GroupPlan& plan = groupPlan();
  plan.clear();
  StoreSync& sync = StoreSync::process();
  const std::shared_ptr<StoreVersion> pinned = versionOfGroup();
  StoreVersion& version = *pinned;
  bool ok = false;
  {
    MutexLock lock(mutex, lockStats, LockedOp::Put);
    try {
      ok = planGroup(group, version, callbacks);
    } catch (...) {
      // Out of memory for the lines or the cache's room: nothing written.
    }
  }
  // The lines written and synced holding only the lead.
  bool written = false;
  if (ok && !plan.lines.empty()) {
    ok = sync.mayChange() || !plan.synced;
    testhooks::fires("group-lines");
    const bool attempted = ok;
    written = ok && version.log.append(plan.lines, plan.sums, &plan.why);
    // A failed append was cut back by the log: the cut is synced as the
    // lines would have been, so that a crash cannot bring them back.
    if (attempted && !written && plan.synced) sync.syncCut(version.syncedFiles, pinned);
    ok = written;
    if (written && plan.synced) {
      testhooks::fires("group-sync");
      if (!sync.syncChange(version.syncedFiles, pinned, plan.shards, plan.changes)) ok = false;
    }
  }
  bool takeBack = written && !ok;
  {
    MutexLock lock(mutex, lockStats, LockedOp::Put);
    if (ok && !applyGroup(group, version)) {
      ok = false;
      takeBack = written;
    }
    if (ok) {
      // What the settlement restated or deleted leaves the cache.
      for (const CutSettlement::Change& change : plan.settlement.changes) callbacks.dropped(change.key);
      for (const std::string& line : plan.settlement.report()) {
        colorlog::appendLine(plan.log, colorlog::kErrorColour, colorlog::threadPrefix(), kTag, line);
      }
    } else if (!plan.settlement.cuts.empty()) {
      // Not settled: the next group settles them.
      version.shardLengths.unsettle(plan.settlement.cuts);
    }
    if (!ok && !plan.why.empty()) {
      colorlog::appendLine(plan.log, colorlog::kErrorColour, group.front()->logPrefix, kTag, plan.why);
    }
    for (size_t i = 0; i < group.size(); ++i) {
      PutGroup::Put& p = *group[i];
      if (p.kind == Kind::Settle) {
        p.made = ok;
        if (!ok) p.reply = plan.why;
      } else if (ok && !p.recordCut) {
        p.made = plan.writes[i] || p.kind == Kind::Delete;
        callbacks.committed(p, plan.log);
      } else {
        p.made = false;
        try {
          callbacks.failed(p, plan.log);
        } catch (...) {
          p.commitThrew = true;  // its reply could not be made: answered as failed by its owner
        }
      }
    }
    if (ok) version.appliedLogLength = version.log.expectedLength();
    colorlog::writeLines(plan.log);
    // Once applied the lead goes on: the next group writes while this one
    // answers. Detached puts leave the swap barrier then (the others hold
    // their pass on their own threads). A failed group first takes its
    // lines back.
    if (!takeBack) {
      for (PutGroup::Put* p : group) p->pass.reset();
      group_.handOn();
    }
  }
  if (takeBack) {
    // Written but not made: the lines go again so that neither this run
    // nor the next load (nor a compaction, which waits at the barrier for
    // these puts' passes) takes them as made, and the cut is synced as the
    // lines were.
    version.log.takeBack(plan.lines);
    sync.syncCut(version.syncedFiles, pinned);
    for (PutGroup::Put* p : group) p->pass.reset();
  }
  if (plan.log.capacity() > 65536) std::string().swap(plan.log);  // keep no huge buffer around
}

bool Store::appliedLogLength(const StoreVersion& version, uint64_t& length, std::string& why) {
  return version.appliedLog(length, why);
}

bool Store::settleCuts(PutCallbacks& callbacks, std::string& why) {
  static const std::string none;
  PutGroup::Put settle(none, none, 0, colorlog::threadPrefix(), Kind::Settle);
  change(settle, callbacks);
  if (!settle.made) why = settle.reply.empty() ? std::string("the cut shards could not be settled") : settle.reply;
  return settle.made;
}

void Store::swapIn(std::shared_ptr<StoreVersion> next) {
  if (current_->shardLengths.armed()) next->shardLengths.arm(next->dirFd());
  current_->syncedFiles.retire();
  StoreSync::process().follow();
  current_ = std::move(next);
}

StoreStats Store::stats() {
  MutexLock lock(mutex);
  return current_->index.stats();
}
