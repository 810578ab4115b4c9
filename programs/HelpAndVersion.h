// The two questions a program answers before it does any of its work:
// --help (or -h) and --version. The programs take no other arguments and go
// on ignoring any others, so that a command line that worked before still
// does; only these two change what a run does.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

// What --help prints for one program.
struct ProgramHelp {
  std::string_view name;   // the program's name, as in "Tavrin 0.1.0"
  std::string_view usage;  // the whole help text, ending with a line feed
};

// The project's version, as the build names it (CMake's PROJECT_VERSION).
std::string_view projectVersion();

// When an argument after argv[0] is --help, -h or --version (the first such
// decides), writes its answer to `out` and returns the exit status: 0, or 1
// with a line on `err` when the answer could not be written whole. Otherwise
// writes nothing and returns nothing: the program runs as without arguments.
// Reads and writes nothing but the two streams.
std::optional<int> answerHelpOrVersion(int argc, const char* const* argv, const ProgramHelp& help,
                                       std::ostream& out, std::ostream& err);
