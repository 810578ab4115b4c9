/*
 * Turns a metadata line into its four fields and back. Parsing finds the three separators first,
 * then checks the key's length, the size and the offset in that order, so a line with several
 * faults is reported for the first one met. The output is filled only after every check has
 * passed, and its key is a view into the caller's text, which must outlive it.
 */
#include "store/format/MetadataLine.h"

#include <limits>
#include <optional>

#include "store/format/StoreLimits.h"

namespace {

// Whole non-negative decimal number that fits in T; nullopt otherwise.
template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    // Tested before multiplying, so the value cannot wrap. With 64 bits, 1844674407370955161 may
    // be followed by a 5, which gives the maximum, but not by a 6.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

const char* describe(MetadataLineFault fault) {
  switch (fault) {
    case MetadataLineFault::None: return "well-formed";
    case MetadataLineFault::Empty: return "empty line";
    case MetadataLineFault::TooFewFields: return "fewer than four fields";
    case MetadataLineFault::KeyTooLong: return "key longer than 255 bytes";
    case MetadataLineFault::BadSize: return "size is not a decimal number of 64 bits";
    case MetadataLineFault::SizeTooLarge: return "size above 255";
    case MetadataLineFault::BadOffset: return "offset is not a decimal number of 64 bits";
    case MetadataLineFault::LineTooLong: return "line too long";
  }
  return "unknown fault";
}

MetadataLineFault parseMetadataLine(std::string_view text, MetadataLine& line) {
  if (text.empty()) return MetadataLineFault::Empty;
  const size_t a = text.find(':');
  if (a == std::string_view::npos) return MetadataLineFault::TooFewFields;
  const size_t b = text.find(':', a + 1);
  if (b == std::string_view::npos) return MetadataLineFault::TooFewFields;
  const size_t c = text.find(':', b + 1);
  if (c == std::string_view::npos) return MetadataLineFault::TooFewFields;
  if (a > kMaxKeyBytes) return MetadataLineFault::KeyTooLong;
  const auto size = parseDecimal<uint64_t>(text.substr(a + 1, b - a - 1));
  if (!size) return MetadataLineFault::BadSize;
  // A huge size would make one read allocate and hold the cache for seconds.
  if (*size > kMaxValueBytes) return MetadataLineFault::SizeTooLarge;
  const auto offset = parseDecimal<uint64_t>(text.substr(b + 1, c - b - 1));
  if (!offset) return MetadataLineFault::BadOffset;
  line.key = text.substr(0, a);
  // Cannot lose bits: the size was checked against kMaxValueBytes above.
  line.val_size = static_cast<int32_t>(*size);
  line.offset = *offset;
  // Anything but a lone "0" counts as deleted: "k:5:0:" and "k:5:0:0:x" both do.
  line.deleted = text.substr(c + 1) != "0";
  return MetadataLineFault::None;
}

std::string formatMetadataLine(const MetadataLine& line) {
  std::string text;
  // Room for a three-digit size, a 20-digit offset and the five other characters, 28 in all,
  // without a second allocation.
  text.reserve(line.key.size() + 32);
  text += line.key;
  text += ':';
  text += std::to_string(line.val_size);
  text += ':';
  text += std::to_string(line.offset);
  text += line.deleted ? ":1\n" : ":0\n";
  return text;
}
