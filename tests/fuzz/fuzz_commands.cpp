// Arbitrary bytes as the client command file "../Mobrel.conf", read by
// FileService::getClientConfig: one row per line, in order, each row of
// exactly three fields, the first two free of blanks, and the line rebuilt
// exactly from the fields and the blanks that the line holds.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzTree.h"
#include "KVStorage.h"

namespace {

std::string describe(const std::string& line, const std::vector<std::string>& row) {
  std::string out = "line " + kvfuzz::shown(line) + " gave the row {";
  for (size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + kvfuzz::shown(row[i]);
  return out + "}";
}

void checkRow(const std::string& line, const std::vector<std::string>& row) {
  if (row.size() != 3) kvfuzz::fail(describe(line, row) + ": not 3 fields");
  if (row[0].find(' ') != std::string::npos || row[1].find(' ') != std::string::npos) {
    kvfuzz::fail(describe(line, row) + ": a blank in the command or the key");
  }
  size_t blanks = 0;
  for (char c : line) blanks += c == ' ';
  std::string rebuilt;
  if (blanks >= 2) {
    rebuilt = row[0] + " " + row[1] + " " + row[2];
  } else if (blanks == 1) {
    if (!row[2].empty()) kvfuzz::fail(describe(line, row) + ": a value without a second blank");
    rebuilt = row[0] + " " + row[1];
  } else {
    if (!row[1].empty() || !row[2].empty()) kvfuzz::fail(describe(line, row) + ": fields without a blank");
    rebuilt = row[0];
  }
  if (rebuilt != line) kvfuzz::fail(describe(line, row) + ": the fields do not join back to the line");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kvfuzz::enterScratchTree(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::writeBytes(kClientConfigPath, data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);

  FileService service;
  const auto rows = service.getClientConfig();
  const auto lines = kvfuzz::getlineLines(text);
  if (rows.size() != lines.size()) {
    kvfuzz::fail("getClientConfig of " + kvfuzz::shown(text) + " gave " + std::to_string(rows.size()) +
                 " rows for " + std::to_string(lines.size()) + " lines");
  }
  for (size_t i = 0; i < rows.size(); ++i) checkRow(lines[i], rows[i]);
  return 0;
}
