/*
 * Picks one column count from up to three sources and raises it to the minimum last, so COLUMNS=20
 * gives 40 even on a 120-column terminal.
 */
#include "programs/HelpWidth.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

std::optional<size_t> columnsOf(const char* text) {
  // strtoull would skip blanks and accept a sign, turning "-1" into a huge number; a digit must
  // come first.
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // "80x" stops at the x and is refused; an overflow comes back as ULLONG_MAX and fails the upper
  // limit.
  if (*end != '\0' || value == 0 || value > 100000) return std::nullopt;
  return static_cast<size_t>(value);
}

std::optional<size_t> terminalColumnsOfStdout() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

}  // namespace

size_t helpWidth(const char* columns, std::optional<size_t> terminalColumns) {
  std::optional<size_t> width = columnsOf(columns);
  if (!width) width = terminalColumns;
  return std::max(width.value_or(kDefaultHelpWidth), kNarrowestHelp);
}

size_t helpWidthHere() { return helpWidth(std::getenv("COLUMNS"), terminalColumnsOfStdout()); }
