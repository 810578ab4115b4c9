// The server's standard output as the log writes it: synchronous while its
// reader keeps up, never holding a writer beyond a short bound when the
// reader is slow or stuck.
//
// A stream buffer without a buffer of its own: every insertion into the
// stream lands in xsputn/overflow, which keep the bytes, and every flush
// (std::endl, flush()) writes what was kept, in order, before it returns.
// A flush whose bytes are not taken within the bound drops the whole lines
// it could not write and counts them; a line cut in the middle is finished
// first by the next flush, so the output stays made of whole lines, and the
// next flush that gets through writes a line saying how many were dropped
// before its own; when no line comes, a thread of the output's own tries the
// rest of a cut line and that count once a second, so that the count is
// told soon after the reader reads again even on a quiet server. While the
// last flush ran out of time, flushes do not wait at all: a reader that
// stopped costs each call one write attempt, not the bound, and the first
// flush the reader makes room for gets through again.
//
// How a write is kept from blocking depends on what the descriptor is, and
// never changes the O_NONBLOCK flag of a file description that others
// share (a pipe or a terminal made non-blocking under the feet of a shell
// or of a supervisor that writes to it too would make their writes fail):
// - a pipe, a FIFO or a terminal is opened anew through /proc/self/fd/<n>,
//   which gives a file description of this process's own, made
//   non-blocking; writes go there, then wait in poll() for at most what is
//   left of the bound;
// - a socket (journald's standard output is a stream socket) is written
//   with send(MSG_DONTWAIT), which is non-blocking for that call alone;
// - a regular file or a block device never makes a writer wait for a
//   reader, so it is written as it is;
// - a pipe or terminal that cannot be opened anew (no /proc) is written in
//   pieces of at most PIPE_BUF bytes once poll() says it takes bytes, which
//   a pipe takes without blocking.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

class BoundedOutput : public std::streambuf {
 public:
  // The bound the server's log uses: long enough for a reader that keeps up
  // to take a burst, short enough that a stuck one holds no call for long.
  static constexpr std::chrono::milliseconds kServerBound{5};

  // Writes to `fd`, which it does not own (a descriptor it opens anew for
  // it is its own and closed when it goes). The line that tells how many
  // lines were dropped is a WARN line of `tag`.
  BoundedOutput(int fd, std::chrono::milliseconds bound, std::string tag);
  ~BoundedOutput() override;
  BoundedOutput(const BoundedOutput&) = delete;
  BoundedOutput& operator=(const BoundedOutput&) = delete;

  // Lines dropped since the start. Any thread.
  uint64_t droppedLines() const { return totalDropped_.load(std::memory_order_relaxed); }

  // How the writes are kept within the bound, for the start-up line:
  // "own non-blocking description", "send(MSG_DONTWAIT)", "direct".
  const char* method() const;

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  enum class Method { OwnDescription, Send, Direct, PollThenPiece };

  // Writes bytes[0, size) until done, a real error, or `deadline`; the bytes written.
  size_t writeUntil(const char* bytes, size_t size, std::chrono::steady_clock::time_point deadline);
  // One non-blocking attempt; as write(2).
  ssize_t writeSome(const char* bytes, size_t size);
  // Waits until the descriptor takes bytes or `deadline`; false on time-out or error.
  bool waitWritable(std::chrono::steady_clock::time_point deadline);
  // Writes `bytes` in full within `deadline`, or keeps the rest of a line it
  // cut in unfinished_ and drops the lines after it; true when all went out.
  bool writeOrDrop(const std::string& bytes, std::chrono::steady_clock::time_point deadline);
  // Writes unfinished_, the notice when lines were dropped, and pending_,
  // within `deadline`; true when all went out.
  bool writePending(std::chrono::steady_clock::time_point deadline);
  // Writes the line telling droppedSinceNotice_ within `deadline`; true
  // when all of it went out.
  bool writeNotice(std::chrono::steady_clock::time_point deadline);
  // Counts the lines of bytes that will never go out, and starts the thread
  // that tells the count when no line comes.
  void drop(const char* bytes, size_t size);
  // The thread's loop: once a second, the rest of a cut line and the count,
  // without waiting, until the output goes.
  void tellDroppedLoop();

  const int fd_;
  // The descriptor written to: fd_, or one opened anew for a description of our own.
  int writeFd_;
  Method method_;
  const std::chrono::milliseconds bound_;
  const std::string tag_;
  std::atomic<uint64_t> totalDropped_{0};

  // Guards every field below: the stream's insertions and flushes come from
  // any thread, and each one's bytes go in whole, as stdio's would.
  std::mutex mutex_;
  // Inserted since the last flush.
  std::string pending_;
  // The rest of a line that a flush wrote in part; the next flush writes it first.
  std::string unfinished_;
  // Lines dropped since the last notice went out.
  uint64_t droppedSinceNotice_ = 0;
  // The last flush ran out of time: the next ones do not wait.
  bool stuck_ = false;
  // Set when the output goes: the thread ends.
  bool stopping_ = false;
  std::condition_variable stoppingChanged_;
  // Started at the first drop; joined when the output goes.
  std::thread teller_;
};

namespace colorlog {

// Points std::cout at a BoundedOutput on descriptor 1 with the server's
// bound, for the rest of the process. Call once, before any thread logs.
BoundedOutput& boundStandardOutput();

// Lines the log dropped since the start: 0 before boundStandardOutput().
uint64_t droppedLines();

}  // namespace colorlog
