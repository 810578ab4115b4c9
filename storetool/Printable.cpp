/*
 * Escapes byte by byte in one pass; as the backslash is escaped too, different inputs never give
 * the same output.
 */
#include "Printable.h"

#include <cstdio>

namespace storetool {

std::string quoted(const std::string& bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    // Where char is signed, byte 0xE9 would be negative and print as FFFFFFE9.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u >= 0x7F) {
      // Backslash, x, two digits and the terminating null: 0x07 gives \x07.
      char escape[5];
      std::snprintf(escape, sizeof(escape), "\\x%02X", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace storetool
