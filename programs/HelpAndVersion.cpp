/*
 * Scans the arguments in order and answers the first one that questionOf recognises, then returns
 * without looking at the rest. A caller must exit with the returned value and start its work only
 * on nullopt.
 */
#include "programs/HelpAndVersion.h"

#include <string>

#ifndef KV_PROJECT_VERSION
#error "KV_PROJECT_VERSION must name the project's version"
#endif

namespace {

enum class Question { Help, Version };

// The whole argument must match, case included: "--help=x" and "-H" are no question.
std::optional<Question> questionOf(std::string_view argument) {
  if (argument == "--help" || argument == "-h") return Question::Help;
  if (argument == "--version") return Question::Version;
  return std::nullopt;
}

}  // namespace

std::string_view projectVersion() { return KV_PROJECT_VERSION; }

std::optional<int> answerHelpOrVersion(int argc, const char* const* argv, const ProgramHelp& help,
                                       std::ostream& out, std::ostream& err) {
  for (int i = 1; i < argc; ++i) {
    const std::optional<Question> question = questionOf(argv[i]);
    if (!question) continue;
    if (*question == Question::Help) {
      out << help.usage;
    } else {
      out << help.name << ' ' << projectVersion() << '\n';
    }
    // Buffered text may fail only when it is written out, so the stream is tested after the flush.
    out.flush();
    // A help that did not reach its reader (a full disk, a closed pipe) is
    // no success.
    if (!out) {
      err << help.name << ": cannot write to standard output\n";
      return 1;
    }
    return 0;
  }
  return std::nullopt;
}
