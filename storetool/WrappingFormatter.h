// The tool's --help, wrapped to a width (the terminal's, see
// programs/HelpWidth.h): CLI11 prints each description on one line however
// long, which a terminal then breaks in the middle of words and of the
// option column.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace storetool {

// `text` with each of its lines broken at spaces into lines of at most
// `width` bytes; a word longer than that keeps a line of its own. Line
// feeds already in the text stay.
std::string wrapWords(std::string_view text, size_t width);

// Wraps the program's and each subcommand's description to the whole width,
// and the descriptions beside option and subcommand names to what the
// column of names leaves.
class WrappingFormatter : public CLI::Formatter {
 public:
  explicit WrappingFormatter(size_t width) : width_(width) {}

  std::string make_description(const CLI::App* app) const override;
  std::string make_option_desc(const CLI::Option* option) const override;
  std::string make_subcommand(const CLI::App* sub) const override;

 private:
  size_t besideNames() const;

  size_t width_;
};

}  // namespace storetool
