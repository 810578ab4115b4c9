// Byte strings shown to a person: keys may hold control bytes or bytes that
// are not text, which must not reach a terminal as they are.
#pragma once

#include <string>

namespace storetool {

// `bytes` in double quotes; '"', '\\' and every byte outside printable ASCII
// as an escape (\n, \t, \r, \xNN).
std::string quoted(const std::string& bytes);

}  // namespace storetool
