/*
 * Writes and reads the checksums file, which pairs each non-blank metadata line with an entry
 * holding a sum of the line and a sum of its record. The reader walks it in step with the metadata
 * lines, so it must be given every line in file order. At the first entry that does not fit it
 * stops pairing for good but goes on counting lines. levelChecksums then uses those counts to cut
 * the file after its last good entry and fill it up, so that entries and lines match again.
 */
#include "store/format/RecordChecksums.h"

#include <xxhash.h>

#include <cstring>
#include <string>

#include "store/format/RegularFile.h"
#include "store/format/StoreFileNames.h"
#include "store/format/StoreLimits.h"

namespace {

constexpr size_t kSumDigits = 16;
constexpr char kNoSum[] = "----------------";

// Fills exactly 16 characters from the last to the first, with leading zeros and no terminator:
// 0x1f gives fourteen zeros and "1f". The fixed width lets sums be compared as text.
void putHex(char* at, uint64_t sum) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = kSumDigits; i > 0; --i) {
    at[i - 1] = kDigits[sum & 0xF];
    sum >>= 4;
  }
}

// The value of each lower-case hex digit; -1 for every other byte.
struct HexDigits {
  int8_t value[256];
  constexpr HexDigits() : value() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = 0; c < 10; ++c) value['0' + c] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; ++c) value['a' + c] = static_cast<int8_t>(10 + c);
  }
};
constexpr HexDigits kHex;

// The sum in 16 lower-case hex digits, as checksumEntry writes it. Read
// once per line at every load: by table, with no branch per digit.
std::optional<uint64_t> parseHex(std::string_view text) {
  if (text.size() != kSumDigits) return std::nullopt;
  uint64_t sum = 0;
  int invalid = 0;
  for (char c : text) {
    const int digit = kHex.value[static_cast<unsigned char>(c)];
    // Faults are gathered over the whole text and tested once after the loop.
    invalid |= digit;  // -1 sets every bit, a digit only the low four
    sum = (sum << 4) | static_cast<uint64_t>(digit & 0xF);
  }
  if ((invalid & ~0xF) != 0) return std::nullopt;
  return sum;
}

}  // namespace

uint64_t recordChecksum(const char* record, size_t size) { return XXH3_64bits(record, size); }

// Puts key and value side by side as they lie in a shard, so the sum equals that of the overload
// which takes the record's bytes in one piece.
uint64_t recordChecksum(std::string_view key, std::string_view value) {
  char record[kMaxKeyBytes + kMaxValueBytes];
  if (key.size() > kMaxKeyBytes || value.size() > kMaxValueBytes) {  // no stored record; hashed all the same
    const std::string whole = std::string(key) + std::string(value);
    return XXH3_64bits(whole.data(), whole.size());
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!key.empty()) std::memcpy(record, key.data(), key.size());
  if (!value.empty()) std::memcpy(record + key.size(), value.data(), value.size());
  return XXH3_64bits(record, key.size() + value.size());
}

uint64_t lineChecksum(std::string_view lineText) { return XXH3_64bits(lineText.data(), lineText.size()); }

std::string checksumEntry(std::string_view lineText, std::optional<uint64_t> record) {
  // Filled with blanks, of which the one between the two sums remains.
  std::string entry(kChecksumEntryBytes, ' ');
  putHex(&entry[0], lineChecksum(lineText));
  if (record) {
    putHex(&entry[kSumDigits + 1], *record);
  } else {
    std::memcpy(&entry[kSumDigits + 1], kNoSum, kSumDigits);
  }
  entry.back() = '\n';
  return entry;
}

// Has the layout of checksumEntry with dashes for both sums, 16 + 1 + 16 + 1 = 34 bytes;
// nextSumText recognises it and lets the line pass unchecked.
std::string_view uncheckedEntry() {
  static const std::string entry = std::string(kNoSum) + " " + kNoSum + "\n";
  return entry;
}

ChecksumsWriting levelChecksums(int dirFd, const ChecksumsSummary& found) {
  // With no file, a new one can begin only while there are no metadata lines; otherwise its first
  // entry would pair with the wrong line.
  if (!found.present) return found.lines == 0 ? ChecksumsWriting::New : ChecksumsWriting::None;
  RegularFile file = RegularFile::openForAppending(dirFd, kChecksumsFileName);
  if (!file.ok()) return ChecksumsWriting::None;
  const uint64_t keep = found.pairedBytes;
  std::string tail = keep == 0 ? std::string(kChecksumsHeader) : std::string();
  // With 5 lines of which 3 paired, the file is cut after the third entry and gets two unchecked
  // ones. When nothing was paired, not even the header, it is written afresh from the header on.
  for (uint64_t i = found.pairedEntries; i < found.lines; ++i) tail += uncheckedEntry();
  if (static_cast<uint64_t>(file.length()) == keep && tail.empty()) return ChecksumsWriting::Level;
  if (!cutTo(file.get(), static_cast<off_t>(keep)) || !writeAll(file.get(), tail.data(), tail.size()) ||
      !file.close()) {
    return ChecksumsWriting::None;
  }
  return ChecksumsWriting::Level;
}

RecordChecksumReader::RecordChecksumReader(int dirFd, const std::string& path)
    : entries_(std::make_unique<MetadataReader>(dirFd, path)) {
  // A file that exists but cannot be opened counts as present; the first line asked for then
  // breaks the pairing and gives the reason.
  summary_.present = entries_->state() != MetadataReader::State::Missing;
  if (!summary_.present) entries_.reset();
}

void RecordChecksumReader::breakAt(uint64_t lineNumber, std::string why) {
  // The metadata file's own line number, blank lines included, whereas summary_.lines leaves them
  // out.
  summary_.brokenAt = lineNumber;
  summary_.problem = std::move(why);
  // Without a reader every later line comes back unchecked. This also ends the buffer that entry
  // texts point into, so no view of them may be used afterwards.
  entries_.reset();
}

std::string ChecksumsSummary::report() const {
  if (!broken()) return "";
  return std::string(kChecksumsFileName) + " " + problem + ": the records of " + kMetadataFileName +
         " from line " + std::to_string(brokenAt) + " on are unchecked";
}

std::optional<uint64_t> parseRecordSum(std::string_view text) {
  return text.empty() || text == kNoSum ? std::nullopt : parseHex(text);
}

std::optional<uint64_t> RecordChecksumReader::next(const MetadataReader::Line& line) {
  return parseRecordSum(nextSumText(line));
}

// The view returned points into the reader's block and is good until the next call; it is empty
// when the record has no checksum to meet.
std::string_view RecordChecksumReader::nextSumText(const MetadataReader::Line& line) {
  if (line.text.empty() && !line.overlong) return {};  // a blanked line takes no entry
  ++summary_.lines;
  if (entries_ == nullptr) return {};
  MetadataReader::Line entry;
  auto lost = [&](const char* what) {
    // The reason is put together before breakAt drops the reader it is taken from.
    breakAt(line.number, entries_->state() == MetadataReader::State::Failed
                             ? "cannot be read (" + entries_->error() + ")"
                             : std::string(what));
    return std::string_view();
  };
  if (!headerRead_) {
    headerRead_ = true;
    const std::string_view header = kChecksumsHeader.substr(0, kChecksumsHeader.size() - 1);
    if (!entries_->next(entry) || entry.overlong || entry.text != header) {
      return lost("does not begin with its format line");
    }
    summary_.pairedBytes = kChecksumsHeader.size();
  }
  uint64_t consumed = 0;
  do {
    if (!entries_->next(entry)) return lost("ends before the metadata lines it covers");
    // Blank entries passed over count too, but reach pairedBytes only once a real entry has
    // paired, so that total always ends right behind a good entry.
    consumed += entry.text.size() + 1;
  } while (entry.text.empty() && !entry.overlong);
  if (entry.overlong || entry.text.size() + 1 != kChecksumEntryBytes || entry.text[kSumDigits] != ' ') {
    return lost("holds a malformed entry");
  }
  const std::string_view lineSum = entry.text.substr(0, kSumDigits);
  const std::string_view recordSum = entry.text.substr(kSumDigits + 1);
  // Both halves must be dashes. An entry with a line sum and a dashed record sum still has its
  // line compared, and only the record goes unchecked.
  const bool unchecked = lineSum == kNoSum && recordSum == kNoSum;  // a line written with no checksum
  if (!unchecked) {
    // Compared as the text it was written as: no parse on the load's path.
    char expected[kSumDigits];
    if (!line.overlong) putHex(expected, lineChecksum(line.text));
    // The text of an overlong line was not kept, so it cannot be summed and pairs only with an
    // unchecked entry.
    if (line.overlong || std::memcmp(expected, lineSum.data(), kSumDigits) != 0) {
      return lost("does not match the metadata line it pairs with");
    }
  }
  ++summary_.pairedEntries;
  summary_.pairedBytes += consumed;
  return unchecked ? std::string_view() : recordSum;
}
