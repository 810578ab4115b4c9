// The server process's own figures, read from /proc/self: prometheus-cpp
// has no collector for them.
#pragma once

#include <optional>

// Each figure is absent when the system would not tell it.
struct ProcessFigures {
  std::optional<double> residentBytes;     // resident set size
  std::optional<double> openDescriptors;   // entries of /proc/self/fd
  std::optional<double> maxDescriptors;    // the soft limit on open descriptors
  std::optional<double> startTimeSeconds;  // since the Unix epoch
};

ProcessFigures readProcessFigures();
