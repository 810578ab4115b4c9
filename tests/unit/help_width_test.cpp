// The width the store tool's --help is wrapped to, and the wrapping itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "programs/HelpWidth.h"
#include "storetool/WrappingFormatter.h"

namespace {

struct WidthCase {
  const char* columns;  // COLUMNS, or null when unset
  std::optional<size_t> terminal;
  size_t expected;
};

TEST(HelpWidth, FromColumnsThenTerminalThenDefault) {
  // COLUMNS wins over the terminal, as 100 against 132, but only when the whole text is a positive
  // number that fits: "12x", "" and the twenty nines fall through to the terminal's width, then to
  // 80. "0" counts as no answer and gives 80, while "10" is a real width and is raised to
  // kNarrowestHelp.
  const std::vector<WidthCase> cases = {
      {"100", std::nullopt, 100},
      {"100", 132, 100},
      {nullptr, 132, 132},
      {nullptr, std::nullopt, 80},
      {"", 90, 90},
      {"abc", std::nullopt, 80},
      {"12x", 90, 90},
      {"-5", std::nullopt, 80},
      {"0", std::nullopt, 80},
      {"10", std::nullopt, kNarrowestHelp},
      {nullptr, 20, kNarrowestHelp},
      {"99999999999999999999", 70, 70},
  };
  for (const WidthCase& c : cases) {
    // A null `columns` must not be streamed or joined as text, hence the check.
    EXPECT_EQ(helpWidth(c.columns, c.terminal), c.expected)
        << "COLUMNS " << (c.columns ? std::string("\"") + c.columns + "\"" : "unset") << ", terminal "
        << (c.terminal ? std::to_string(*c.terminal) : "none");
  }
}

struct WrapCase {
  const char* text;
  size_t width;
  const char* expected;
};

TEST(WrapWords, BreaksAtSpacesWithinTheWidth) {
  // A line may fill the width exactly: "one two" is 7 characters at width 7. A word longer than
  // the width stays whole on its own line, line feeds already in the text are kept, and a run of
  // spaces becomes one.
  const std::vector<WrapCase> cases = {
      {"one two three", 7, "one two\nthree"},
      {"one two three", 13, "one two three"},
      {"one two three", 3, "one\ntwo\nthree"},
      {"unbreakable word", 4, "unbreakable\nword"},
      {"first line\nsecond line", 6, "first\nline\nsecond\nline"},
      {"ends with a feed\n", 80, "ends with a feed\n"},
      {"", 10, ""},
      {"a  b", 10, "a b"},
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(storetool::wrapWords(c.text, c.width), c.expected) << "\"" << c.text << "\" at " << c.width;
  }
}

}  // namespace
