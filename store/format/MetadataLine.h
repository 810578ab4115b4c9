// One line of metadata.txt: "key:val_size:offset:deleted", without its "\n".
//
// The loader and the tools that inspect a store read lines with
// parseMetadataLine; putMetaData writes them with formatMetadataLine, so the
// two always agree on the format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Why a line says nothing about its key. A malformed line is skipped by the
// loader: no record is made or changed for it.
enum class MetadataLineFault {
  None,           // well-formed
  Empty,          // no text at all
  TooFewFields,   // fewer than three ":" separators
  KeyTooLong,     // the key has more than 255 bytes: no record can hold it
  BadSize,        // val_size is not a plain decimal number (no sign, no
                  // blank) that fits 64 bits
  SizeTooLarge,   // val_size above 255: the store never writes such a value
  BadOffset,      // offset is not a plain decimal number that fits 64 bits
  LineTooLong,    // longer than a reader holds at once (MetadataReader; never
                  // given by parseMetadataLine)
};

// A short English phrase for the fault, for reports and log lines.
const char* describe(MetadataLineFault fault);

// What a well-formed line says.
struct MetadataLine {
  std::string_view key;  // points into the parsed text
  int32_t val_size = 0;  // 0 to 255
  uint64_t offset = 0;
  bool deleted = false;  // false only when the last field is exactly "0"
};

// Splits `text` at its first three ":"; the last field is the rest of the
// line, further ":" included. Fills `line` and returns None when the line is
// well-formed; otherwise returns why not, `line` then holding nothing useful.
MetadataLineFault parseMetadataLine(std::string_view text, MetadataLine& line);

// The text that parses back to `line`, with its "\n".
std::string formatMetadataLine(const MetadataLine& line);
