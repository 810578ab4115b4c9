// The live keys of a loaded index in the order in which the tool writes,
// dumps and reports them: by their bytes, ascending.
#pragma once

#include <string>
#include <vector>

#include "KVStorage.h"

namespace storetool {

// Pointers into `index.fileMetaDataMap`, valid while the map is not changed.
std::vector<const std::string*> liveKeysInOrder(const FileService& index);

}  // namespace storetool
