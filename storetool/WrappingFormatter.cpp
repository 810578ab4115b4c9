/*
 * Breaks CLI11's help descriptions at spaces. The wrapWords function splits a text at its line
 * feeds and hands each piece to wrapLine, which puts as many words on a line as fit; the overrides
 * choose the width.
 */
#include "WrappingFormatter.h"

#include <algorithm>
#include <sstream>

namespace storetool {

namespace {

// The narrowest column of descriptions beside the names.
constexpr size_t kNarrowestDescriptions = 20;

void wrapLine(std::string_view line, size_t width, std::string& out) {
  size_t lineLength = 0;
  size_t at = 0;
  while (at < line.size()) {
    const size_t wordStart = line.find_first_not_of(' ', at);
    if (wordStart == std::string_view::npos) break;
    const size_t wordEnd = std::min(line.find(' ', wordStart), line.size());
    const std::string_view word = line.substr(wordStart, wordEnd - wordStart);
    // The 1 counts the joining space: at width 10, "hello" and "worlds" need 12, so a break comes
    // between them.
    if (lineLength > 0 && lineLength + 1 + word.size() > width) {
      out += '\n';
      lineLength = 0;
    } else if (lineLength > 0) {
      out += ' ';
      ++lineLength;
    }
    out += word;
    lineLength += word.size();
    at = wordEnd;
  }
}

}  // namespace

std::string wrapWords(std::string_view text, size_t width) {
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t end = text.find('\n', at);
    wrapLine(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at), width, out);
    if (end == std::string_view::npos) return out;
    out += '\n';
    // After a final line feed this equals the text's size, which substr accepts as an empty piece.
    at = end + 1;
  }
}

size_t WrappingFormatter::besideNames() const {
  // Width 80 with a name column of 30 gives 50; width 40 leaves 10, raised to 20. Comparing first
  // keeps the unsigned subtraction from wrapping round.
  return std::max(width_ > get_column_width() ? width_ - get_column_width() : 0, kNarrowestDescriptions);
}

std::string WrappingFormatter::make_description(const CLI::App* app) const {
  return wrapWords(CLI::Formatter::make_description(app), width_);
}

std::string WrappingFormatter::make_option_desc(const CLI::Option* option) const {
  return wrapWords(CLI::Formatter::make_option_desc(option), besideNames());
}

std::string WrappingFormatter::make_subcommand(const CLI::App* sub) const {
  std::stringstream out;
  CLI::detail::format_help(out, sub->get_display_name(true), wrapWords(sub->get_description(), besideNames()),
                           get_column_width());
  return out.str();
}

}  // namespace storetool
