// The server's configuration keys, one row each: how a value text is read,
// what a missing key means, how the value prints and what it sets. The one
// table that the reader of Tavrin.conf (FileService::getConfig),
// `Tavrin --check-config`, the start-up log and `Tavrin --help` all go by:
// a key the server comes to read is one more row.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One key. Rows are constant and live for the whole process.
struct ServerSetting {
  const char* key;
  // The value text, everything after the key's blank, as the integer the
  // configuration map holds.
  int32_t (*read)(const std::string& text);
  // What the server takes when the file does not give the key. The map
  // still reads a missing key as 0; code that needs the key's meaning asks
  // settingValue().
  int32_t fallback;
  // The value as an operator writes it.
  std::string (*show)(int32_t value);
  // What it sets, for --help: one phrase, its range and its default.
  const char* meaning;
  // Set for a key whose value is a text (a path, an octal mode), read and
  // checked by AccessSettings.h, whose integer in the map means nothing:
  // what the server takes without it, as shown. Null for every other key.
  const char* textFallback = nullptr;
};

// Every key the server reads, in the order --help and the log list them.
const std::vector<ServerSetting>& serverSettings();

// The row of `key`; null for a key the server does not read.
const ServerSetting* findServerSetting(std::string_view key);

// `text` read as the row of `key` reads it; a key without a row as a number
// (leading white space skipped, an optional sign and the digits after it,
// the rest ignored; 0 without a digit; clamped to the 32-bit range).
int32_t readSettingValue(const std::string& key, const std::string& text);

// The value the server runs with: the file's, else the row's fallback.
// `key` must have a row.
int32_t settingValue(const std::map<std::string, int32_t>& config, std::string_view key);

// One line for each row, "KEY value (file)" or "KEY value (default)", then
// one for each key of the file that no row has, "KEY (file): not a key the
// server reads, ignored" (nothing for a comment, a key that starts with
// #). A text key's value is its text in `texts`, the
// file's (accessSettingTexts()).
std::vector<std::string> describeSettings(const std::map<std::string, int32_t>& config,
                                          const std::map<std::string, std::string>& texts = {});

// The rows for --help, one "  KEY  meaning" entry each, the meaning wrapped
// to `width` columns under a column of its own.
std::string settingsHelp(size_t width);
