// The largest key and value, in bytes, that the store can hold and read back.
// Every file of the store that checks a size includes this, from the line
// parser up to FileService, so no layer has to reach above itself for them.
#pragma once

#include <cstddef>

inline constexpr size_t kMaxKeyBytes = 255;
inline constexpr size_t kMaxValueBytes = 255;
