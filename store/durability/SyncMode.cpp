/*
 * Converts the sync setting between its word, its enum value and the integer code it travels as. A
 * word that names no mode becomes kBadSyncCode, which syncModeFromCode turns back into nullopt.
 */
#include "store/durability/SyncMode.h"

std::optional<SyncMode> parseSyncMode(const std::string& word) {
  std::string trimmed = word;
  // Only the end is trimmed: "always\r" matches, " always" does not.
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r')) {
    trimmed.pop_back();
  }
  if (trimmed == "no") return SyncMode::No;
  if (trimmed == "everysec") return SyncMode::EverySecond;
  if (trimmed == "always") return SyncMode::Always;
  return std::nullopt;
}

const char* syncModeName(SyncMode mode) {
  switch (mode) {
    case SyncMode::No:
      return "no";
    case SyncMode::EverySecond:
      return "everysec";
    case SyncMode::Always:
      return "always";
  }
  return "no";
}

int32_t syncModeCode(const std::string& word) {
  const std::optional<SyncMode> mode = parseSyncMode(word);
  return mode ? static_cast<int32_t>(*mode) : kBadSyncCode;
}

std::optional<SyncMode> syncModeFromCode(int32_t code) {
  // Relies on No and Always staying the first and last enumerators.
  if (code < static_cast<int32_t>(SyncMode::No) || code > static_cast<int32_t>(SyncMode::Always)) return std::nullopt;
  return static_cast<SyncMode>(code);
}
