#include "StoreFixtures.h"

#include <filesystem>
#include <random>
#include <stdexcept>

#include <memory>

#include "KVStorage.h"
#include "TestSupport.h"
#include "store/format/RecordChecksums.h"

namespace kvtest {

std::map<std::string, std::string> filesOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = readFile(entry.path().string());
  }
  return files;
}

std::map<std::string, std::string> withoutChecksums(std::map<std::string, std::string> files) {
  files.erase(kChecksumsFileName);
  return files;
}

std::map<std::string, std::string> answersOf(const std::string& dir, const std::vector<std::string>& keys) {
  // Declared before the store, so that the store is destroyed while `dir` is still the working
  // directory.
  WorkingDir in(dir);
  FileService store;
  std::map<std::string, std::string> answers;
  if (!store.getMetaData()) {
    for (const auto& key : keys) answers[key] = "read failed";
    return answers;
  }
  using Outcome = FileService::ValueRead::Outcome;
  for (const auto& key : keys) {
    FileService::ValueRead read = store.readValue(key);
    switch (read.outcome) {
      case Outcome::Found: answers[key] = read.value; break;
      case Outcome::NoRecord:
      case Outcome::Deleted:
      case Outcome::NoShard: answers[key] = "key not found"; break;
      default: answers[key] = "read failed"; break;
    }
  }
  return answers;
}

void storeOnce(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& pairs) {
  WorkingDir in(dir);
  FileService store;
  for (const auto& [key, value] : pairs) {
    if (store.pushKeyFile(key, value) != 1) throw std::runtime_error("cannot store " + key);
  }
}

std::vector<std::string> History::keys() const {
  // No pool key can equal these two: the keys of randomKey are empty or end in a digit or a long
  // run of one letter.
  std::vector<std::string> keys{"never-stored", "\xC3\xA9-never"};
  for (const auto& [key, value] : last) keys.push_back(key);
  return keys;
}

std::vector<std::pair<std::string, std::string>> History::livePairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  // std::map compares keys as unsigned bytes, so a key that starts with 0xC3 comes after the ASCII
  // ones.
  for (const auto& [key, value] : last) {
    if (value) pairs.emplace_back(key, *value);
  }
  return pairs;
}

namespace {

std::string randomBytes(std::mt19937& rng, size_t length, bool anyByte) {
  std::string bytes;
  for (size_t i = 0; i < length; ++i) {
    // 1 + rng() % 255 runs from 1 to 255, so a zero byte does not occur.
    bytes += anyByte ? static_cast<char>(1 + rng() % 255) : static_cast<char>('a' + rng() % 26);
  }
  return bytes;
}

std::string randomKey(std::mt19937& rng, int index) {
  switch (index % 8) {
    case 0: return index == 0 ? "" : "k" + std::to_string(index);
    // Index 9 gives 255 times "j" with the first four replaced by "9": 252 bytes.
    case 1: return std::string(255, static_cast<char>('a' + index % 26)).replace(0, 4, std::to_string(index % 1000));
    case 2: return "\xC3\xA9t\xC3\xA9 " + std::to_string(index);  // text beyond ASCII
    case 3: return "\xFF\x80" + std::to_string(index);             // bytes that are not text
    case 4: return "with blanks " + std::to_string(index);
    default: {
      std::string key = randomBytes(rng, 1 + rng() % 20, true);
      for (char& c : key) {
        // Keys hold neither ":" nor a line feed, while values may hold both.
        if (c == ':' || c == '\n') c = '_';
      }
      return key + std::to_string(index);
    }
  }
}

std::string randomValue(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0: return "";
    case 1: return std::string(255, 'v');
    case 2: return "a:b:c\nd e\n";
    case 3: return "\xE2\x82\xAC and \xC3\xA9";
    case 4: return randomBytes(rng, rng() % 256, true);
    default: return randomBytes(rng, 1 + rng() % 64, false);
  }
}

}  // namespace

History writeRandomHistory(const std::string& dir, unsigned seed, int operations, int keyCount) {
  std::mt19937 rng(seed);
  std::vector<std::string> pool;
  for (int i = 0; i < keyCount; ++i) pool.push_back(randomKey(rng, i));
  WorkingDir in(dir);
  History history;
  auto store = std::make_unique<FileService>();
  store->getMetaData();
  for (int op = 0; op < operations; ++op) {
    // The modulo needs a pool that is not empty, so keyCount must be at least 1 when there are
    // operations. The same seed and counts draw the same steps again.
    const std::string& key = pool[rng() % pool.size()];
    // 0 to 6 puts, 7 and 8 delete, 9 restarts: about 70, 20 and 10 percent of the steps.
    const unsigned roll = rng() % 10;
    if (roll < 7) {
      const std::string value = randomValue(rng);
      if (store->pushKeyFile(key, value) != 1) throw std::runtime_error("cannot store a key");
      history.last[key] = value;
    } else if (roll < 9) {
      // A delete that does not report 1 leaves the key's recorded state as it was.
      if (store->popKeyFile(key) == 1) history.last[key] = std::nullopt;
    } else {
      // The assignment destroys the old store only after the new one is constructed; the index is
      // loaded after both.
      store = std::make_unique<FileService>();  // a restart: the index from the files
      store->getMetaData();
    }
  }
  return history;
}

void restoreFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  // filesOf has finished its walk before the first removal, so the directory does not change under
  // an iterator. Subdirectories stay.
  for (const auto& [name, bytes] : filesOf(dir)) std::filesystem::remove(dir + "/" + name);
  for (const auto& [name, bytes] : files) writeFile(dir + "/" + name, bytes);
}

}  // namespace kvtest
