// Console log of the server: one coloured line per call on standard output.
//
// A line is composed whole, the level's colour, "thread:<id> | <ctx> |
// <message>", the reset sequence and the line feed, and written as one
// insertion into std::cout, then flushed. The log takes no lock: each
// insertion into std::cout is indivisible (the synchronised stream's, which
// is stdio's, or BoundedOutput's, which takes its own lock for each insertion
// and flush as stdio does), so lines of different threads never mix: a
// reader that parses by line gets each line with its own colour.
//
// The lines each get, put and del writes (its progress and its "key not
// found") go through the OPERATION_ forms, which write nothing once
// setOperationLines(false) was called (LOG_OPERATIONS 0); start-up lines,
// warnings, errors and compaction lines always go out. The server points
// std::cout at a BoundedOutput (logs/BoundedOutput.h), so that a reader
// that stops reading never holds a line's writer for long.
#pragma once

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

// The calling thread's std::thread::id as the standard output operator
// writes it. Computed once per thread: the text of a thread never changes.
inline std::string getThreadId() {
  thread_local const std::string id = [] {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
  }();
  return id;
}

namespace colorlog {

// The colours of the ERROR and INFO lines.
inline constexpr const char* kErrorColour = "\x1b[31m";
inline constexpr const char* kInfoColour = "\x1b[37m";

// "thread:<id> | ", with which every line of the calling thread begins.
inline const std::string& threadPrefix() {
  thread_local const std::string prefix = "thread:" + getThreadId() + " | ";
  return prefix;
}

// Appends to `lines` one line with the very bytes writeLine writes, as the
// thread whose threadPrefix() is `prefix` would write it: one thread may
// write, at once, the lines of calls it served for others (writeLines).
inline void appendLine(std::string& lines, const char* colour, std::string_view prefix, std::string_view ctx,
                       std::string_view text, std::string_view tail = {}) {
  lines.append(colour);
  lines.append(prefix);
  lines.append(ctx);
  lines.append(" | ");
  lines.append(text);
  lines.append(tail);
  lines.append("\x1b[0m\n");
}

// Whether the lines of each operation go out. Set once at start, before any
// worker serves, and only read afterwards, from every thread.
inline std::atomic<bool> operationLinesOn{true};

inline void setOperationLines(bool on) { operationLinesOn.store(on, std::memory_order_relaxed); }

// appendLine for a line of one get, put or del: nothing when they are off.
inline void appendOperationLine(std::string& lines, const char* colour, std::string_view prefix, std::string_view ctx,
                                std::string_view text, std::string_view tail = {}) {
  if (operationLinesOn.load(std::memory_order_relaxed)) appendLine(lines, colour, prefix, ctx, text, tail);
}

// Writes lines made by appendLine in one insertion, then flushes.
inline void writeLines(const std::string& lines) {
  if (lines.empty()) return;
  std::cout << lines;
  std::cout.flush();
}

// Writes one line whose message is `text` followed directly by `tail`, in
// one insertion, then flushes.
inline void writeLine(const char* colour, std::string_view ctx, std::string_view text, std::string_view tail = {}) {
  // Reused from line to line, so composing a line allocates nothing once warm.
  thread_local std::string line;
  line.clear();
  appendLine(line, colour, threadPrefix(), ctx, text, tail);
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cout.flush();
  if (line.capacity() > 4096) std::string().swap(line);  // keep no huge line around
}

}  // namespace colorlog

inline void ERROR(std::string ctx, std::string message) { colorlog::writeLine("\x1b[31m", ctx, message); }
inline void INFO(std::string ctx, std::string message) { colorlog::writeLine("\x1b[37m", ctx, message); }
inline void WARN(std::string ctx, std::string message) { colorlog::writeLine("\x1b[34m", ctx, message); }

// The same lines for a message made of a fixed text and a key or value,
// composed straight into the line: no message string is built first.
inline void ERROR(std::string_view ctx, std::string_view text, std::string_view tail) {
  colorlog::writeLine("\x1b[31m", ctx, text, tail);
}
inline void INFO(std::string_view ctx, std::string_view text, std::string_view tail) {
  colorlog::writeLine("\x1b[37m", ctx, text, tail);
}

// The lines of one get, put or del, which go out only while operation lines are on.
inline void OPERATION_ERROR(std::string_view ctx, std::string_view text, std::string_view tail) {
  if (colorlog::operationLinesOn.load(std::memory_order_relaxed)) colorlog::writeLine("\x1b[31m", ctx, text, tail);
}
inline void OPERATION_INFO(std::string_view ctx, std::string_view text, std::string_view tail) {
  if (colorlog::operationLinesOn.load(std::memory_order_relaxed)) colorlog::writeLine("\x1b[37m", ctx, text, tail);
}
