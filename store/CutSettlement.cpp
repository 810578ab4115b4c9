/*
 * Settles cut shards in two steps, with the plan as the only state carried between them. Planning
 * leaves the version unchanged: it collects the live keys whose records end past a cut, then
 * rereads metadata.txt for the last sound record of each. Every such key becomes one change, with
 * a metadata line and a checksum entry at the same position. Applying replays the changes on the
 * index and reads no file, so the lines must already be on disk by then.
 */
#include "store/CutSettlement.h"

#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "store/StoreVersion.h"
#include "store/format/MetadataLine.h"
#include "store/format/MetadataReader.h"
#include "store/format/RecordCheck.h"
#include "store/format/StoreFileNames.h"
#include "store/index/KeyHash.h"

namespace {

// The length each cut shard is known to hold whole, by shard number.
std::map<int, uint64_t> cutLengths(const std::vector<ShardLengths::Cut>& cuts) {
  // When a shard is listed twice, the later cut's length stands.
  std::map<int, uint64_t> lengths;
  for (const ShardLengths::Cut& cut : cuts) lengths[cut.shard] = cut.length;
  return lengths;
}

std::string lineOf(const std::string& key, const IndexRecord& record) {
  MetadataLine line;
  line.key = key;
  line.val_size = record.val_size;
  line.offset = record.offset;
  line.deleted = record.deleted;
  return formatMetadataLine(line);
}

}  // namespace

bool planCutSettlement(const StoreVersion& version, std::vector<ShardLengths::Cut> cuts, CutSettlement& plan,
                       std::string& why) {
  // Clears whatever a reused plan held. After a false return the plan has its cuts but no changes
  // or lines.
  plan = CutSettlement();
  plan.cuts = std::move(cuts);
  const std::map<int, uint64_t> lengths = cutLengths(plan.cuts);
  // The live keys whose record ends past their shard's cut, with that record.
  std::unordered_map<std::string, IndexRecord> cut;
  // Lets most lines be turned away by hash, without building a string. A key that merely shares a
  // hash gets through and is dropped by the exact lookup in `apply`.
  std::unordered_set<uint64_t> hashes;
  version.index.forEach([&](std::string_view key, const IndexRecord& record) {
    const auto length = lengths.find(RecordCheck::shardOf(key));
    // A record ending exactly at the cut is whole. With a cut at 100, offset 90 and size 10 end at
    // 100 and stay; offset 91 ends at 101 and is cut.
    if (length == lengths.end() || record.offset + static_cast<uint64_t>(record.val_size) <= length->second) return;
    cut.emplace(std::string(key), record);
    hashes.insert(keyHash(key));
  });
  if (cut.empty()) return true;

  // Their earlier sound records, by the start-up load's rule: the shards as
  // the cuts left them (a cut shard's bytes past the cut are not the
  // records its lines named), the file up to the log's applied length.
  uint64_t applied = 0;
  if (!version.appliedLog(applied, why)) return false;
  RecordCheck shards;
  shards.openAll(version.dirFd());
  for (const auto& [shard, length] : lengths) shards.bound(shard, length);
  MetadataReader reader(version.dirFd(), kMetadataFileName, 0, applied);
  RecordChecksumReader sums(version.dirFd());
  std::unordered_map<std::string, std::optional<IndexRecord>> earlier;
  std::unordered_map<std::string, std::optional<uint64_t>> earlierSums;
  std::string key;
  auto wanted = [&](std::string_view text) { return hashes.count(keyHash(text)) != 0; };
  // Relies on lines arriving in file order: the last one that counts wins, and a line whose record
  // does not hold leaves the earlier finding alone. Sound A, then cut B restates A; sound A, a
  // deletion, then cut B leaves nothing to restate.
  auto apply = [&](const MetadataLine& line, const ExpectedChecksum& sum) {
    key.assign(line.key);
    if (cut.count(key) == 0) return;
    if (line.deleted) {
      // A checksum stored for an older record may stay behind; it is not read, since sums are
      // taken only for restated keys.
      earlier[key] = std::nullopt;
    } else if (shards.holds(line.key, line.offset, line.val_size, sum)) {
      earlier[key] = IndexRecord{line.offset, line.val_size, false, checkTagOf(sum.full)};
      earlierSums[key] = sum.full;
    }
  };
  if (!forEachCheckedLine(reader, sums, apply, wanted)) {
    why = std::string("cannot read ") + kMetadataFileName + " for the earlier records of keys cut from their shards: " +
          reader.error();
    return false;
  }
  // Checked before any change is made: a key without a sound record is deleted below, and a failed
  // check must not end that way.
  if (!shards.failure().empty()) {
    why = "cannot settle a cut shard: " + shards.failure();
    return false;
  }
  for (auto& [name, record] : cut) {
    CutSettlement::Change change;
    change.key = name;
    const auto found = earlier.find(name);
    if (found != earlier.end()) change.restated = found->second;
    // A deletion line keeps the cut record's offset and size and only sets the flag; a restating
    // line carries the earlier record's own.
    IndexRecord line = change.restated ? *change.restated : record;
    line.deleted = !change.restated;
    plan.lines += lineOf(name, line);
    plan.sums.push_back(change.restated ? earlierSums[name] : std::nullopt);
    plan.changes.push_back(std::move(change));
  }
  return true;
}

void applyCutSettlement(StoreVersion& version, const CutSettlement& plan) {
  for (const CutSettlement::Change& change : plan.changes) {
    // Each change has exactly one line in plan.lines, so the line count keeps step with the file.
    version.index.countLine();
    if (change.restated) {
      version.index.setLive(change.key, change.restated->offset, change.restated->val_size,
                            change.restated->checkTag);
    } else {
      version.index.setDeleted(change.key);
    }
  }
}

std::vector<std::string> CutSettlement::report() const {
  std::map<int, std::pair<uint64_t, uint64_t>> counts;  // restated, deleted
  for (const Change& change : changes) {
    auto& [restated, deleted] = counts[RecordCheck::shardOf(change.key)];
    ++(change.restated ? restated : deleted);
  }
  std::vector<std::string> lines;
  for (const ShardLengths::Cut& cut : cuts) {
    // A cut that no live record crossed has no entry yet; the lookup makes one, and the report
    // says 0 keys.
    const auto [restated, deleted] = counts[cut.shard];
    lines.push_back(RecordCheck::name(cut.shard) + " is shorter than the store wrote it (" + std::to_string(cut.length) +
                    " bytes): " + std::to_string(restated + deleted) +
                    " keys whose records lay past its end: " + std::to_string(restated) +
                    " serve their earlier records again, " + std::to_string(deleted) + " with none are deleted");
  }
  return lines;
}
