// Reading a live key's value through the store's own read, telling a value
// apart from a read that failed.
#pragma once

#include <string>

#include "KVStorage.h"

namespace storetool {

// The latest value of `key` in the store of the working directory, whose
// index `store` holds; false with `why` when there is none to read.
bool readLiveValue(FileService& store, const std::string& key, std::string& value, std::string& why);

}  // namespace storetool
