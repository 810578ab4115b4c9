/*
 * Finds live values one key at a time through the store's own read, or all at once. For the latter
 * the constructor groups keys by shard file and has readShard append each value to one string,
 * noting its start and length, or why it failed, under the key's place in the list. The get method
 * only looks up these notes.
 */
#include "StoreValues.h"

#include <algorithm>
#include <map>

#include "store/RegularFile.h"
#include "store/StoreFileNames.h"
#include "store/ShardWindow.h"

namespace storetool {

bool readLiveValue(const StoreVersion& store, const std::string& key, std::string& value, std::string& why) {
  using Outcome = ValueRead::Outcome;
  ValueRead read = store.readValue(key);
  switch (read.outcome) {
    case Outcome::Found:
      value = std::move(read.value);
      return true;
    case Outcome::NoRecord:
      why = "no record";
      return false;
    case Outcome::Deleted:
      why = "deleted";
      return false;
    case Outcome::NoShard:
      why = "shard missing";
      return false;
    case Outcome::PastEnd:
      why = "record past the end of the shard";
      return false;
    case Outcome::Failed:
      why = "shard cannot be read: " + read.reason;
      return false;
  }
  why = "unknown outcome";
  return false;
}

LiveValues::LiveValues(const std::vector<StoreIndex::Entry>& live) : at_(live.size()) {
  std::map<std::string, std::vector<size_t>> byShard;
  std::string key;
  for (size_t i = 0; i < live.size(); ++i) {
    key.assign(live[i].key);
    byShard[shardFileName(key)].push_back(i);
  }
  // Reserved at once, as doubling would take twice the bytes at the peak.
  uint64_t valueBytes = 0;
  // A negative size counts as 0, since cast to unsigned it would ask for an enormous reserve.
  for (const StoreIndex::Entry& entry : live) valueBytes += static_cast<uint64_t>(std::max(entry.record.val_size, 0));
  values_.reserve(valueBytes);
  for (auto& [name, places] : byShard) readShard(name, places, live);
}

void LiveValues::readShard(const std::string& name, std::vector<size_t>& places,
                           const std::vector<StoreIndex::Entry>& live) {
  // Opened as readValue opens it, so the same files fail in the same words.
  RegularFile shard = RegularFile::openForReading(name);
  std::string common;
  if (shard.state() == RegularFile::State::Missing) {
    common = "shard missing";
  } else if (!shard.ok()) {
    common = "shard cannot be read: " + shard.error();
  }
  if (!common.empty()) {
    for (size_t place : places) failures_[place] = common;
    return;
  }
  // Offset order takes the window forward through the file. Results still go by place: with place
  // 0 at offset 900 and place 1 at 100, place 1 is read first and lands in at_[1].
  std::sort(places.begin(), places.end(),
            [&live](size_t a, size_t b) { return live[a].record.offset < live[b].record.offset; });
  ShardWindow window(shard.get(), static_cast<uint64_t>(shard.length()));
  std::string_view bytes;
  std::string why;
  for (size_t place : places) {
    const IndexRecord& record = live[place].record;
    // The sign is tested first, as the cast would turn -1 into a huge size.
    if (record.val_size < 0 || !window.read(record.offset, static_cast<size_t>(record.val_size), bytes, why)) {
      failures_[place] = record.val_size < 0 ? "record past the end of the shard" : why;
      continue;
    }
    bytes = bytes.substr(0, bytes.find('\0'));  // readValue's rule
    // Noted before the append, while the size is still the start: after 5 bytes, a 3-byte value
    // gets {5, 3}.
    at_[place] = {values_.size(), static_cast<uint32_t>(bytes.size())};
    values_.append(bytes);
  }
}

bool LiveValues::get(size_t i, std::string_view& value, std::string& why) const {
  // Failures come first, because a failed place keeps {0, 0} in at_ and would pass for an empty
  // value.
  auto failure = failures_.find(i);
  if (failure != failures_.end()) {
    why = failure->second;
    return false;
  }
  value = std::string_view(values_.data() + at_[i].first, at_[i].second);
  return true;
}

}  // namespace storetool
