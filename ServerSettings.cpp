/*
 * Holds the table of server settings and the functions that read, look up and print values by it.
 * A value text goes through its row's reader into an integer, which the caller keeps in a map;
 * settingValue later answers from that map or, for a key the map lacks, from the row's fallback.
 * The start-up listing and the help text walk the same table, so both follow its order. The table
 * is constant once built and the functions keep no other state, so they can be called in any
 * order.
 */
#include "ServerSettings.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include "compaction/CompactionSettings.h"
#include "store/durability/SyncMode.h"

namespace {

// Tavrin.cpp compares the stored integer with its own constant 1 to pick the LRU cache, so kLru
// must keep that value. Any other integer, the 0 of a missing key included, selects LFU.
constexpr int32_t kLru = 1;
constexpr int32_t kLfu = 2;

// Never fails: it takes the longest numeric start of the text and drops the rest. " -12x" gives
// -12, while "abc", "" and "+-5" give 0, since only one sign is skipped before the digits.
int32_t readNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t magnitude = 0;
  // The magnitude of INT32_MIN, 2147483648, does not fit in 32 bits, so the value is widened
  // before it is negated.
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Clamping after each digit keeps the product far inside 64 bits however many digits follow:
    // "99999999999" stays at 2147483647 once it gets there.
    magnitude = std::min<int64_t>(magnitude * 10 + (text[i] - '0'), limit);
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// Exactly "LRU" is least recently used; any other text least frequently.
int32_t readPolicy(const std::string& text) { return text == "LRU" ? kLru : kLfu; }

std::string showNumber(int32_t value) { return std::to_string(value); }

std::string showPolicy(int32_t value) { return value == kLru ? "LRU" : "LFU"; }

// A text key's integer: none (AccessSettings.h reads its text).
int32_t readNoNumber(const std::string&) { return 0; }

// A code without a mode comes from a SYNC word that was not recognised. It still gets a text, so
// that the listing can show the setting before the configuration is refused.
std::string showSyncMode(int32_t code) {
  const std::optional<SyncMode> mode = syncModeFromCode(code);
  return mode ? syncModeName(*mode) : "(a word that is not no, everysec or always)";
}

// The compaction's own defaults, which its settings take for a missing key.
constexpr CompactionSettings kCompactionDefaults{};

}  // namespace

const std::vector<ServerSetting>& serverSettings() {
  // Built once, on the first call, and never changed, so pointers to its rows stay valid. A row
  // whose show is null must have a textFallback, because describeSettings calls show on every row
  // without one.
  static const std::vector<ServerSetting> rows = {
      {"LISTENING_PORT", readNumber, 0, showNumber, "the port it serves on localhost; 0: one the system picks"},
      {"CACHE_SIZE", readNumber, 0, showNumber, "entries the cache holds, 1 or more"},
      {"COMPLETION_QUEUE", readNumber, 0, showNumber, "gRPC completion queues, 1 or more when it has workers"},
      {"THREAD_POOL_SIZE", readNumber, 0, showNumber,
       "worker threads; 0 or less: it starts none and ends at once"},
      {"CACHE_REPLACEMENT_TYPE", readPolicy, 0, showPolicy,
       "exactly LRU: least recently used; any other text, or none: least frequently used (LFU)"},
      {"SYNC", syncModeCode, static_cast<int32_t>(SyncMode::No), showSyncMode,
       "when a change is made to outlast a machine crash: no (the default), everysec (a thread syncs about "
       "once a second) or always (no reply before its change is synced)"},
      {"COMPACT_PERCENT", readNumber, kCompactionDefaults.percent, showNumber,
       "it compacts its store by itself once that share of its bytes, 0 to 100, is reclaimable; 0 (the "
       "default): never by itself"},
      {"COMPACT_MIN_MB", readNumber, kCompactionDefaults.minMegabytes, showNumber,
       "... and the store holds that many megabytes, 0 or more (default 64)"},
      {"METRICS_PORT", readNumber, 0, showNumber,
       "metrics for Prometheus on http://127.0.0.1:<port>/metrics; 0 (the default): none"},
      {"LOG_OPERATIONS", readNumber, 1, showNumber,
       "1 (the default): a log line for each get, put and del; 0: none"},
      {"SLOW_CALL_MS", readNumber, 0, showNumber,
       "a warning (the method, the key's length, the time; never the key or the value) for each call that takes "
       "longer than that many milliseconds, 0 or more; 0 (the default): none"},
      // Who may call (AccessSettings.h); paths from the file's directory.
      {"TLS_CERT_FILE", readNoNumber, 0, nullptr,
       "the server's certificate (PEM), a path from this file's directory: with TLS_KEY_FILE the port speaks "
       "TLS 1.2 or later and nothing else; none (the default): plaintext",
       "(none)"},
      {"TLS_KEY_FILE", readNoNumber, 0, nullptr,
       "its private key (PEM), which group and others must not be able to read", "(none)"},
      {"TLS_CLIENT_CA_FILE", readNoNumber, 0, nullptr,
       "every caller on the port must present a certificate that chains to these CAs (PEM); needs TLS; none "
       "(the default): no certificate asked for",
       "(none)"},
      {"LISTENING_SOCKET", readNoNumber, 0, nullptr,
       "a Unix-domain socket at that path, served in plaintext beside the port: its permissions decide who may "
       "call; none (the default)",
       "(none)"},
      {"SOCKET_MODE", readNoNumber, 0, nullptr, "the socket's mode, octal, its group the server's (default 0660)",
       "0660"},
  };
  return rows;
}

const ServerSetting* findServerSetting(std::string_view key) {
  for (const ServerSetting& row : serverSettings()) {
    // Compares the characters, not the pointers; case counts, so "sync" does not find SYNC.
    if (key == row.key) return &row;
  }
  return nullptr;
}

int32_t readSettingValue(const std::string& key, const std::string& text) {
  const ServerSetting* row = findServerSetting(key);
  // A key without a row is read too, so that it reaches the map and describeSettings can report it
  // as ignored.
  return row != nullptr ? row->read(text) : readNumber(text);
}

int32_t settingValue(const std::map<std::string, int32_t>& config, std::string_view key) {
  const ServerSetting* row = findServerSetting(key);
  auto it = config.find(std::string(key));
  // A key that is present wins even when its value was empty: the bare line "LOG_OPERATIONS" gives
  // 0, whereas leaving the line out gives the fallback 1.
  if (it != config.end()) return it->second;
  return row != nullptr ? row->fallback : 0;
}

std::vector<std::string> describeSettings(const std::map<std::string, int32_t>& config,
                                          const std::map<std::string, std::string>& texts) {
  std::vector<std::string> lines;
  for (const ServerSetting& row : serverSettings()) {
    // For a text key the integer in the map is meaningless; only its presence counts, as the sign
    // that the file gave the key.
    const bool given = config.count(row.key) != 0;
    std::string value;
    if (row.textFallback == nullptr) {
      value = row.show(settingValue(config, row.key));
    } else {
      auto text = texts.find(row.key);
      value = given && text != texts.end() ? text->second : row.textFallback;
    }
    lines.push_back(std::string(row.key) + " " + value + (given ? " (file)" : " (default)"));
  }
  for (const auto& [key, value] : config) {
    (void)value;
    // A line that starts with # is a comment: ignored as any key the
    // server does not read is, and not worth a line of its own.
    if (key.rfind('#', 0) == 0) continue;
    if (findServerSetting(key) == nullptr) lines.push_back(key + " (file): not a key the server reads, ignored");
  }
  return lines;
}

std::string settingsHelp(size_t width) {
  size_t keyColumn = 0;
  for (const ServerSetting& row : serverSettings()) keyColumn = std::max(keyColumn, std::string_view(row.key).size());
  const size_t indent = 4 + keyColumn + 2;
  // Testing the width before subtracting keeps the unsigned difference from wrapping around. The
  // longest key has 22 characters, so indent is 28: width 80 leaves 52 columns for the meaning,
  // and any width up to 48 gets 20, even if lines then run past it.
  const size_t room = width > indent + 20 ? width - indent : 20;
  std::string text;
  for (const ServerSetting& row : serverSettings()) {
    std::string line = "    " + std::string(row.key);
    line.resize(indent, ' ');
    std::istringstream words(row.meaning);
    size_t used = 0;
    for (std::string word; words >> word;) {
      // The 1 is the blank before the word: with room 52 and 47 columns used, a word of 4 still
      // fits and one of 5 wraps. A word longer than the room stands alone on its line, as an empty
      // line is never broken.
      if (used > 0 && used + 1 + word.size() > room) {
        text += line + "\n";
        line.assign(indent, ' ');
        used = 0;
      }
      if (used > 0) {
        line += ' ';
        ++used;
      }
      line += word;
      used += word.size();
    }
    // The loop writes a line out only when the next word overflows it, so the last line of each
    // entry is still pending here.
    text += line + "\n";
  }
  return text;
}
