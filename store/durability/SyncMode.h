// How much of what the store wrote is made to outlast a machine crash, as
// the server's "SYNC" setting names it:
//   no        each change reaches the operating system before its reply;
//             nothing is synced (what a missing setting means)
//   everysec  a background thread syncs what was written about once a second
//   always    no reply before its change is synced
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class SyncMode { No, EverySecond, Always };

// The setting's word ("no", "everysec", "always"), trailing blanks and a
// carriage return ignored; nullopt for any other word.
std::optional<SyncMode> parseSyncMode(const std::string& word);

// The word that names `mode`.
const char* syncModeName(SyncMode mode);

// The configuration map keeps integers: the setting travels as the mode's
// code, kBadSyncCode for a word that names no mode. A missing setting reads
// as 0, which is SyncMode::No.
inline constexpr int32_t kBadSyncCode = -1;
int32_t syncModeCode(const std::string& word);
std::optional<SyncMode> syncModeFromCode(int32_t code);
