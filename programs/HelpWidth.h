// The width a program's --help is wrapped to.
#pragma once

#include <cstddef>
#include <optional>

// Below this a description column would hold a word or two a line.
inline constexpr size_t kNarrowestHelp = 40;
// When neither COLUMNS nor a terminal says: what a terminal shows by default.
inline constexpr size_t kDefaultHelpWidth = 80;

// The width from COLUMNS's text when it is a whole number of columns
// (shells export it as the terminal's width), else from the terminal's
// columns when known, else kDefaultHelpWidth; never below kNarrowestHelp.
size_t helpWidth(const char* columns, std::optional<size_t> terminalColumns);

// helpWidth of this process: COLUMNS, and the width of the terminal that
// standard output is, if it is one.
size_t helpWidthHere();
