#include "StoreValues.h"

namespace storetool {

bool readLiveValue(FileService& store, const std::string& key, std::string& value, std::string& why) {
  using Outcome = FileService::ValueRead::Outcome;
  FileService::ValueRead read = store.readValue(key);
  switch (read.outcome) {
    case Outcome::Found:
      value = std::move(read.value);
      return true;
    case Outcome::NoRecord:
      why = "no record";
      return false;
    case Outcome::Deleted:
      why = "deleted";
      return false;
    case Outcome::NoShard:
      why = "shard missing";
      return false;
    case Outcome::PastEnd:
      why = "record past the end of the shard";
      return false;
    case Outcome::Failed:
      why = "shard cannot be read: " + read.reason;
      return false;
  }
  why = "unknown outcome";
  return false;
}

}  // namespace storetool
