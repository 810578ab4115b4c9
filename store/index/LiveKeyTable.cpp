#include "store/index/LiveKeyTable.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "store/format/StoreLimits.h"

namespace {

static_assert(sizeof(void*) == 8, "slots pack a 48-bit address beside a tag");
static_assert(kMaxKeyBytes <= 255 && kMaxValueBytes <= 255, "a key block holds both sizes in a byte each");

// A key's block: offset (8 bytes), val_size (1), key size (1), key bytes.
constexpr size_t kValSizeAt = 8;
constexpr size_t kKeySizeAt = 9;
constexpr size_t kKeyAt = 10;
constexpr uint64_t kAddressBits = (uint64_t{1} << 48) - 1;
// The record's first 8 bytes, its word: with the top bit clear, the offset
// itself (below 2^63), no check tag; with it set, the low 40 bits hold the
// offset and the 24 above them the check tag (its top bit the word's, its
// other bits never all 0: checkTagOf), or, where those 23 bits are all 0,
// the low 40 bits are a place in the table's far offsets (2^63 and more,
// which only a hand-made line can name; no record lies there). A record
// past 2^40 keeps no tag.
constexpr unsigned kTagShift = 40;
constexpr uint64_t kLowBits = (uint64_t{1} << kTagShift) - 1;
constexpr uint64_t kTopBit = uint64_t{1} << 63;
static_assert((uint64_t{0x800000} << kTagShift) == kTopBit, "a tag's top bit is the word's");

uint64_t tagOf(uint64_t hash) { return (hash >> 32) & 0xFFFF; }
char* blockOf(uint64_t slot) { return reinterpret_cast<char*>(slot & kAddressBits); }

void setRecord(char* block, uint64_t word, int32_t valSize) {
  std::memcpy(block, &word, sizeof(word));
  block[kValSizeAt] = static_cast<char>(static_cast<uint8_t>(valSize));
}

size_t blockBytes(std::string_view key) { return kKeyAt + key.size(); }

// A new block for the key and its record, tagged; throws std::bad_alloc.
uint64_t makeSlot(KeyBlockPool& blocks, std::string_view key, uint64_t hash, uint64_t word, int32_t valSize) {
  char* block = static_cast<char*>(blocks.allocate(blockBytes(key)));
  const auto address = reinterpret_cast<uint64_t>(block);
  if ((address & ~kAddressBits) != 0) {
    // An address above 48 bits leaves no room for the tag.
    blocks.release(block, blockBytes(key));
    throw std::bad_alloc();
  }
  setRecord(block, word, valSize);
  block[kKeySizeAt] = static_cast<char>(static_cast<uint8_t>(key.size()));
  if (!key.empty()) std::memcpy(block + kKeyAt, key.data(), key.size());
  return (tagOf(hash) << 48) | address;
}

}  // namespace

LiveKeyTable::LiveKeyTable(LiveKeyTable&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      slots_(std::move(other.slots_)),
      used_(std::exchange(other.used_, 0)),
      farOffsets_(std::move(other.farOffsets_)),
      farPlaces_(std::move(other.farPlaces_)) {}

LiveKeyTable& LiveKeyTable::operator=(LiveKeyTable&& other) noexcept {
  if (this != &other) {
    freeBlocks();
    blocks_ = std::move(other.blocks_);
    slots_ = std::move(other.slots_);
    used_ = std::exchange(other.used_, 0);
    farOffsets_ = std::move(other.farOffsets_);
    farPlaces_ = std::move(other.farPlaces_);
  }
  return *this;
}

LiveKeyTable::~LiveKeyTable() { freeBlocks(); }

void LiveKeyTable::freeBlocks() { blocks_.clear(); }

void LiveKeyTable::clear() {
  freeBlocks();
  slots_ = SlotArray();
  used_ = 0;
  farOffsets_.clear();
  farPlaces_.clear();
}

std::string_view LiveKeyTable::keyOf(uint64_t slot) {
  const char* block = blockOf(slot);
  return std::string_view(block + kKeyAt, static_cast<uint8_t>(block[kKeySizeAt]));
}

uint64_t LiveKeyTable::wordOf(uint64_t offset, uint32_t checkTag) {
  if (offset <= kLowBits && (checkTag & 0x7FFFFF) != 0) {
    return offset | (static_cast<uint64_t>(checkTag | 0x800000) << kTagShift);
  }
  if ((offset & kTopBit) == 0) return offset;
  auto [place, added] = farPlaces_.try_emplace(offset, farOffsets_.size());
  if (added) {
    try {
      farOffsets_.push_back(offset);
    } catch (...) {
      farPlaces_.erase(place);
      throw;
    }
  }
  return kTopBit | place->second;
}

IndexRecord LiveKeyTable::recordOf(uint64_t slot) const {
  const char* block = blockOf(slot);
  IndexRecord record;
  uint64_t word;
  std::memcpy(&word, block, sizeof(word));
  const uint32_t tagBits = static_cast<uint32_t>(word >> kTagShift) & 0x7FFFFF;
  if ((word & kTopBit) == 0) {
    record.offset = word;
  } else if (tagBits == 0) {
    record.offset = farOffsets_[word & kLowBits];
  } else {
    record.offset = word & kLowBits;
    record.checkTag = static_cast<uint32_t>(word >> kTagShift);
  }
  record.val_size = static_cast<uint8_t>(block[kValSizeAt]);
  return record;
}

size_t LiveKeyTable::probe(std::string_view key, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = tagOf(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if ((slot >> 48) == tag && keyOf(slot) == key) return i;
  }
}

std::optional<IndexRecord> LiveKeyTable::find(std::string_view key, uint64_t hash) const {
  if (used_ == 0) return std::nullopt;
  const uint64_t slot = slots_[probe(key, hash)];
  if (slot == 0) return std::nullopt;
  return recordOf(slot);
}

void LiveKeyTable::grow() {
  SlotArray larger(probedSlotCount(used_ + 1, kMaxLoad, 64));
  const size_t mask = larger.size() - 1;
  // Each key's block is read again for its hash: asked for a few slots
  // ahead, the blocks' cache misses overlap instead of coming one by one.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (i + kAhead < slots_.size() && slots_[i + kAhead] != 0) __builtin_prefetch(blockOf(slots_[i + kAhead]));
    const uint64_t slot = slots_[i];
    if (slot == 0) continue;
    size_t at = keyHash(keyOf(slot)) & mask;
    while (larger[at] != 0) at = (at + 1) & mask;
    larger[at] = slot;
  }
  slots_ = std::move(larger);
}

LiveKeyTable::Replaced LiveKeyTable::set(std::string_view key, uint64_t hash, uint64_t offset, int32_t valSize,
                                         uint32_t checkTag) {
  Replaced replaced;
  size_t at = 0;  // an empty array grows below, and the slot is found then
  if (slots_.size() > 0) {
    at = probe(key, hash);
    const uint64_t slot = slots_[at];
    if (slot != 0) {
      replaced.previousValSize = recordOf(slot).val_size;
      setRecord(blockOf(slot), wordOf(offset, checkTag), valSize);
      return replaced;
    }
  }
  // Both may throw; neither has changed the table when it does.
  const uint64_t fresh = makeSlot(blocks_, key, hash, wordOf(offset, checkTag), valSize);
  if (static_cast<double>(used_ + 1) > kMaxLoad * static_cast<double>(slots_.size())) {
    try {
      grow();
    } catch (...) {
      blocks_.release(blockOf(fresh), blockBytes(key));
      throw;
    }
    at = probe(key, hash);  // the free slot found before is gone with the old array
  }
  slots_[at] = fresh;
  ++used_;
  replaced.inserted = true;
  return replaced;
}

std::optional<int32_t> LiveKeyTable::erase(std::string_view key, uint64_t hash) {
  if (used_ == 0) return std::nullopt;
  const size_t at = probe(key, hash);
  const uint64_t slot = slots_[at];
  if (slot == 0) return std::nullopt;
  const int32_t valSize = recordOf(slot).val_size;
  const size_t bytes = blockBytes(keyOf(slot));
  freeProbedSlot(slots_, at, [](uint64_t used) { return keyHash(keyOf(used)); });
  blocks_.release(blockOf(slot), bytes);
  --used_;
  return valSize;
}
