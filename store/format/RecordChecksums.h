// The checksums of a store's records and metadata lines, in a file of their
// own beside metadata.txt and the shards, which stay as they are: a
// metadata line has no room for one (its last field is the whole rest of
// the line), and a shard holds nothing but records.
//
// The file, "checksums.xxh3":
//
//   tavrin-checksums 1 xxh3-64\n                    its format, first line
//   <line sum> <record sum>\n                        one entry per metadata line
//
// Both sums are XXH3's 64-bit hash in 16 lower-case hex digits: the line's
// of the metadata line's text (without its "\n"), the record's of the key's
// bytes followed by the value's, as the shard holds them. A deletion has no
// record: its record sum is 16 "-". An entry of 16 "-", a blank and 16 "-"
// stands for a line whose record has no checksum (written when the file
// was found short of the metadata file and had to be brought level). Every
// entry is 34 bytes.
//
// Entries pair with the metadata file's lines in order, every non-empty
// whole line taking the next non-empty entry (empty lines on either side
// are blanked writes, passed over by every reader). A record is checked
// when its line's entry verifies: the entry is well-formed and its line sum
// is the line's. From the first entry that does not (a file cut short, a
// damaged or misplaced entry, a line added by hand) every later line counts
// as unchecked: the pairing is lost there. A missing file is a store
// written without checksums: every record unchecked, and nothing wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/format/MetadataLine.h"
#include "store/format/MetadataReader.h"

inline constexpr const char* kChecksumsFileName = "checksums.xxh3";
inline constexpr std::string_view kChecksumsHeader = "tavrin-checksums 1 xxh3-64\n";
// One entry, its "\n" included.
inline constexpr size_t kChecksumEntryBytes = 34;

// XXH3-64 of a record's bytes (the key's, then the value's), contiguous.
uint64_t recordChecksum(const char* record, size_t size);
uint64_t recordChecksum(std::string_view key, std::string_view value);
// XXH3-64 of a metadata line's text, without its "\n".
uint64_t lineChecksum(std::string_view lineText);

// The entry of one metadata line (`lineText` without its "\n"): a live
// line's with its record's checksum, a deletion's with none.
std::string checksumEntry(std::string_view lineText, std::optional<uint64_t> record);
// The entry of a line whose record has no checksum.
std::string_view uncheckedEntry();
// The entries of `lines` (whole metadata lines, each ending in "\n"), whose
// records' checksums are `records` in the same order (nullopt for a
// deletion). The two must be as long.
template <typename Records>
std::string checksumEntries(std::string_view lines, const Records& records) {
  std::string entries;
  entries.reserve(records.size() * kChecksumEntryBytes);
  size_t begin = 0;
  for (const std::optional<uint64_t>& record : records) {
    const size_t end = lines.find('\n', begin);
    entries += checksumEntry(lines.substr(begin, end - begin), record);
    begin = end + 1;
  }
  return entries;
}

// What an index keeps of a record's checksum beside its offset: 23 of its
// bits (never all 0: 0 is taken as 1) with a bit that says it is there;
// 0 stands for no checksum.
// A get compares those bits (LiveKeyTable keeps them in the offset's unused
// top bits, so the memory per key is what it was).
inline constexpr uint32_t kNoCheckTag = 0;
inline uint32_t checkTagOf(uint64_t checksum) {
  const uint32_t bits = static_cast<uint32_t>(checksum & 0x7FFFFF);
  return (bits == 0 ? 1 : bits) | 0x800000;
}
inline uint32_t checkTagOf(std::optional<uint64_t> checksum) {
  return checksum ? checkTagOf(*checksum) : kNoCheckTag;
}

// What a reader of a record knows its checksum to be: the whole of it (the
// checksums file's), the bits an index keeps of it, or nothing (every
// record matches then).
struct ExpectedChecksum {
  std::optional<uint64_t> full;
  uint32_t tag = kNoCheckTag;

  static ExpectedChecksum whole(std::optional<uint64_t> sum) { return {sum, kNoCheckTag}; }
  static ExpectedChecksum tagged(uint32_t tag) { return {std::nullopt, tag}; }
  bool known() const { return full.has_value() || tag != kNoCheckTag; }
  // Whether a record whose bytes hash to `actual` is the one checksummed.
  bool matches(uint64_t actual) const { return full ? *full == actual : tag == kNoCheckTag || checkTagOf(actual) == tag; }
};

// What a reading of the checksums file beside a metadata file found.
struct ChecksumsSummary {
  bool present = false;   // false for a store without the file
  // The metadata line (by number) from which the pairing was lost, and why;
  // 0 and empty while it held. A file that cannot be opened or read loses
  // it at the first line.
  uint64_t brokenAt = 0;
  std::string problem;
  // The bytes of the file up to the end of the last entry that paired (the
  // format line's length when none did; 0 without a file or with no format
  // line): what a writer keeps when it brings the file level with the
  // metadata file.
  uint64_t pairedBytes = 0;
  uint64_t pairedEntries = 0;  // entries paired, checked or not
  uint64_t lines = 0;          // non-empty metadata lines read: each wants an entry

  bool broken() const { return brokenAt != 0; }
  // The ERROR text for a lost pairing (empty while it held).
  std::string report() const;
};

// A record sum as nextSumText() gives it; nullopt for none (empty, or the
// 16 "-" of a deletion).
std::optional<uint64_t> parseRecordSum(std::string_view text);

// What a writer does with the checksums file beside a metadata file, as a
// reading of both found them (`found`): None, a store without the file
// (written before, or by hand) or one that cannot be brought level, gets
// no entries; Level, the file was brought level with the metadata file
// (cut back to the end of its last entry that paired, or to its format
// line, and an entry with no checksum added for every line after that);
// New, a store with no lines yet, whose file its first append makes.
enum class ChecksumsWriting { None, Level, New };
ChecksumsWriting levelChecksums(int dirFd, const ChecksumsSummary& found);

// Reads the checksums file of a directory beside its metadata file, one
// entry for each metadata line handed to next(), in the file's order. Owns
// its reader; one thread, one pass.
//
// Invariant: once summary_.brokenAt is set, next() reads no further entry
// and answers nullopt for every line: the pairing was lost there.
class RecordChecksumReader {
 public:
  // The checksums file of `dirFd` (`path`, relative to it, when given: a
  // snapshot's descriptor of it).
  explicit RecordChecksumReader(int dirFd, const std::string& path = kChecksumsFileName);
  // Reads nothing: every line unchecked, as for a store without the file.
  RecordChecksumReader() = default;
  RecordChecksumReader(const RecordChecksumReader&) = delete;
  RecordChecksumReader& operator=(const RecordChecksumReader&) = delete;

  // The checksum of the record that the metadata line `line` names, when its
  // entry verifies; nullopt when it has none (no file, a deletion, an
  // unchecked entry, the pairing lost). Empty lines take no entry. Every
  // whole line of the metadata file must be handed over, in order.
  std::optional<uint64_t> next(const MetadataReader::Line& line);
  // The same, the checksum as the entry's 16 hex digits (for
  // parseRecordSum), empty when it has none; valid until the next call.
  // For a reader that parses it on another thread.
  std::string_view nextSumText(const MetadataReader::Line& line);

  const ChecksumsSummary& summary() const { return summary_; }

 private:
  void breakAt(uint64_t lineNumber, std::string why);

  std::unique_ptr<MetadataReader> entries_;  // null: no file, or none read
  bool headerRead_ = false;
  ChecksumsSummary summary_;
};

// The loader's rule (forEachWellFormedLine) with each line's checksum:
// apply(line, expected) for every well-formed line `wanted` takes, the
// checksum from `sums`, which sees every line.
template <typename Apply, typename Wanted>
bool forEachCheckedLine(MetadataReader& reader, RecordChecksumReader& sums, Apply&& apply, Wanted&& wanted) {
  MetadataReader::Line line;
  MetadataLine parsed;
  while (reader.next(line)) {
    const std::optional<uint64_t> sum = sums.next(line);
    if (line.overlong || !wanted(line.text.substr(0, line.text.find(':')))) continue;
    if (parseMetadataLine(line.text, parsed) != MetadataLineFault::None) continue;
    apply(parsed, ExpectedChecksum::whole(sum));
  }
  return reader.state() != MetadataReader::State::Failed;
}
