// Arbitrary bytes as the server configuration "../../Tavrin.conf", read by
// FileService::getConfig and checked against a reading of its own: each line
// splits at its first blank, CACHE_REPLACEMENT_TYPE is 1 for exactly "LRU"
// and 2 otherwise, SYNC is 0, 1 or 2 for "no", "everysec" or "always" (blanks
// and a carriage return after the word allowed) and -1 for anything else,
// the access keys (paths and the socket's mode, read as text elsewhere) are
// 0 whatever they say, other values read as a clamped leading decimal
// number, and a later line replaces an earlier one of the same key.
#include <climits>
#include <cstdint>
#include <map>
#include <string>

#include "FuzzTree.h"
#include "KVStorage.h"

namespace {

int32_t expectedSyncCode(std::string word) {
  while (!word.empty() && (word.back() == ' ' || word.back() == '\t' || word.back() == '\r')) word.pop_back();
  if (word == "no") return 0;
  if (word == "everysec") return 1;
  if (word == "always") return 2;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int32_t expectedNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  while (i < text.size() && text[i] == '0') ++i;  // leading zeros carry no weight
  std::string digits;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
  if (digits.size() > 10) return negative ? INT32_MIN : INT32_MAX;
  long long magnitude = digits.empty() ? 0 : std::stoll(digits);
  long long value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

std::map<std::string, int32_t> expectedConfig(const std::string& text) {
  std::map<std::string, int32_t> config;
  for (const std::string& line : kvfuzz::getlineLines(text)) {
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "CACHE_REPLACEMENT_TYPE") {
      config[key] = value == "LRU" ? 1 : 2;
    } else if (key == "SYNC") {
      config[key] = expectedSyncCode(value);
    } else if (key == "TLS_CERT_FILE" || key == "TLS_KEY_FILE" || key == "TLS_CLIENT_CA_FILE" ||
               key == "LISTENING_SOCKET" || key == "SOCKET_MODE") {
      config[key] = 0;
    } else {
      config[key] = expectedNumber(value);
    }
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kvfuzz::enterScratchTree(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::writeBytes(kServerConfigPath, data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);

  FileService service;
  const std::map<std::string, int32_t> got = service.getConfig();
  const std::map<std::string, int32_t> want = expectedConfig(text);
  if (got != want) {
    std::string what = "getConfig of " + kvfuzz::shown(text) + " gave";
    for (const auto& [k, v] : got) what += " " + kvfuzz::shown(k) + "=" + std::to_string(v);
    what += "; expected";
    for (const auto& [k, v] : want) what += " " + kvfuzz::shown(k) + "=" + std::to_string(v);
    kvfuzz::fail(what);
  }
  if (!service.fileMetaDataMap.empty()) kvfuzz::fail("getConfig touched the metadata index");
  return 0;
}
