// Keys of the benchmarks: a letter and a number of at least seven digits.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// `prefix` followed by `i`, zero-padded to seven digits: 'k', 42 -> "k0000042".
inline std::string numbered(char prefix, size_t i) {
  std::string digits = std::to_string(i);
  return prefix + std::string(digits.size() < 7 ? 7 - digits.size() : 0, '0') + digits;
}

// numbered(prefix, 0) .. numbered(prefix, count - 1), in order.
inline std::vector<std::string> numberedKeys(char prefix, size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(numbered(prefix, i));
  return out;
}
