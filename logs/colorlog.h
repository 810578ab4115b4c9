// Console log of the server: one coloured line per call on standard output.
//
// A line is written as four insertions into std::cout: the level's colour,
// the composed text "thread:<id> | <ctx> | <message>", the reset sequence and
// std::endl (line feed and flush). The log takes no lock: each insertion into
// the synchronised std::cout is indivisible, so the composed text of a line is
// never split, while colours and line ends of concurrent lines may interleave.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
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

inline void writeLine(const char* colour, const std::string& ctx, const std::string& message) {
  std::cout << colour;
  thread_local const std::string prefix = "thread:" + getThreadId() + " | ";
  // Reused from line to line, so composing a line allocates nothing once warm.
  thread_local std::string text;
  text.assign(prefix);
  text += ctx;
  text += " | ";
  text += message;
  std::cout << text;
  if (text.capacity() > 4096) std::string().swap(text);  // keep no huge line around
  std::cout << "\x1b[0m";
  std::cout << std::endl;
}

}  // namespace colorlog

inline void ERROR(std::string ctx, std::string message) { colorlog::writeLine("\x1b[31m", ctx, message); }
inline void INFO(std::string ctx, std::string message) { colorlog::writeLine("\x1b[37m", ctx, message); }
inline void WARN(std::string ctx, std::string message) { colorlog::writeLine("\x1b[34m", ctx, message); }
