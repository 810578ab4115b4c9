#include "logs/BoundedOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>

#include "logs/colorlog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBlue = "\x1b[34m";
// The most of its buffer's room that the output keeps from flush to flush.
constexpr size_t kKeptCapacity = 65536;
// How often the count of dropped lines is tried when no line comes.
constexpr std::chrono::seconds kTellEvery{1};

// A description of this process's own for the pipe, FIFO or terminal at
// `fd`, non-blocking; -1 when it cannot be had.
int openOwnDescription(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

size_t countLines(const char* bytes, size_t size) {
  if (size == 0) return 0;
  const size_t ends = static_cast<size_t>(std::count(bytes, bytes + size, '\n'));
  // A piece of a line that another thread is still inserting is part of a line too.
  return bytes[size - 1] == '\n' ? ends : ends + 1;
}

}  // namespace

BoundedOutput::BoundedOutput(int fd, std::chrono::milliseconds bound, std::string tag)
    : fd_(fd), writeFd_(fd), method_(Method::Direct), bound_(bound), tag_(std::move(tag)) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;  // nothing to write to: writes fail and are dropped
  if (S_ISSOCK(st.st_mode)) {
    method_ = Method::Send;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const int own = openOwnDescription(fd);
    if (own >= 0) {
      writeFd_ = own;
      method_ = Method::OwnDescription;
    } else {
      method_ = Method::PollThenPiece;
    }
  }
}

BoundedOutput::~BoundedOutput() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stoppingChanged_.notify_all();
  if (teller_.joinable()) teller_.join();
  sync();
  if (writeFd_ != fd_) ::close(writeFd_);
}

const char* BoundedOutput::method() const {
  switch (method_) {
    case Method::OwnDescription: return "own non-blocking description";
    case Method::Send: return "send(MSG_DONTWAIT)";
    case Method::PollThenPiece: return "poll, then pieces of PIPE_BUF";
    case Method::Direct: break;
  }
  return "direct";
}

std::streamsize BoundedOutput::xsputn(const char* bytes, std::streamsize count) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.append(bytes, static_cast<size_t>(count));
  return count;
}

BoundedOutput::int_type BoundedOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(traits_type::to_char_type(c));
  return c;
}

int BoundedOutput::sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty() && unfinished_.empty()) return 0;
  const Clock::time_point deadline = stuck_ ? Clock::now() : Clock::now() + bound_;
  // What cannot go out is dropped and counted, never reported as a failed
  // stream: a stream in a failed state would write nothing ever after.
  stuck_ = !writePending(deadline);
  if (pending_.capacity() > kKeptCapacity) {
    std::string().swap(pending_);  // keep no huge buffer around
  } else {
    pending_.clear();
  }
  return 0;
}

bool BoundedOutput::writePending(Clock::time_point deadline) {
  if (!unfinished_.empty()) {
    unfinished_.erase(0, writeUntil(unfinished_.data(), unfinished_.size(), deadline));
    if (!unfinished_.empty()) {
      drop(pending_.data(), pending_.size());
      return false;
    }
  }
  if (droppedSinceNotice_ > 0 && !writeNotice(deadline)) {
    drop(pending_.data(), pending_.size());
    return false;
  }
  return writeOrDrop(pending_, deadline);
}

bool BoundedOutput::writeNotice(Clock::time_point deadline) {
  std::string notice;
  colorlog::appendLine(notice, kBlue, colorlog::threadPrefix(), tag_,
                       "dropped " + std::to_string(droppedSinceNotice_) +
                           " log lines: standard output did not take them within " + std::to_string(bound_.count()) +
                           " ms");
  const size_t written = writeUntil(notice.data(), notice.size(), deadline);
  // Begun is as good as told: its rest goes out first next time. Not begun,
  // it is told later, with the count grown by what is dropped meanwhile.
  if (written > 0) droppedSinceNotice_ = 0;
  if (written == notice.size()) return true;
  if (written > 0) unfinished_.assign(notice, written, std::string::npos);
  return false;
}

bool BoundedOutput::writeOrDrop(const std::string& bytes, Clock::time_point deadline) {
  const size_t written = writeUntil(bytes.data(), bytes.size(), deadline);
  if (written == bytes.size()) return true;
  size_t rest = written;
  if (written > 0 && bytes[written - 1] != '\n') {
    const size_t end = bytes.find('\n', written);
    rest = end == std::string::npos ? bytes.size() : end + 1;
    unfinished_.assign(bytes, written, rest - written);
  }
  drop(bytes.data() + rest, bytes.size() - rest);
  return false;
}

void BoundedOutput::drop(const char* bytes, size_t size) {
  const size_t lines = countLines(bytes, size);
  droppedSinceNotice_ += lines;
  totalDropped_.fetch_add(lines, std::memory_order_relaxed);
  if (teller_.joinable() || stopping_) return;
  try {
    teller_ = std::thread(&BoundedOutput::tellDroppedLoop, this);
  } catch (const std::system_error&) {
    // Without it the count is told with the next line that goes out.
  }
}

void BoundedOutput::tellDroppedLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stoppingChanged_.wait_for(lock, kTellEvery, [this] { return stopping_; })) {
    if (unfinished_.empty() && droppedSinceNotice_ == 0) continue;
    // pending_ is left alone: it may hold the first part of a line that
    // another thread is inserting, which its own flush writes whole.
    const Clock::time_point now = Clock::now();
    if (!unfinished_.empty()) unfinished_.erase(0, writeUntil(unfinished_.data(), unfinished_.size(), now));
    if (unfinished_.empty() && droppedSinceNotice_ > 0) writeNotice(now);
    stuck_ = !unfinished_.empty() || droppedSinceNotice_ > 0;
  }
}

size_t BoundedOutput::writeUntil(const char* bytes, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = writeSome(bytes + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // gone or failing: nothing waits for it
    if (!waitWritable(deadline)) break;
  }
  return done;
}

ssize_t BoundedOutput::writeSome(const char* bytes, size_t size) {
  switch (method_) {
    case Method::Send:
      return ::send(writeFd_, bytes, size, MSG_DONTWAIT);
    case Method::PollThenPiece: {
      pollfd p{writeFd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
        errno = EAGAIN;
        return -1;
      }
      return ::write(writeFd_, bytes, std::min<size_t>(size, PIPE_BUF));
    }
    case Method::OwnDescription:
    case Method::Direct:
      break;
  }
  return ::write(writeFd_, bytes, size);
}

bool BoundedOutput::waitWritable(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return false;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd p{writeFd_, POLLOUT, 0};
  const int ready = ::ppoll(&p, 1, &timeout, nullptr);
  if (ready < 0 && errno == EINTR) return true;  // the caller tries again, and looks at the clock
  return ready == 1 && (p.revents & POLLOUT) != 0;
}

namespace colorlog {

namespace {
std::atomic<BoundedOutput*> standardOutput{nullptr};
}

BoundedOutput& boundStandardOutput() {
  // Lives until the process ends: threads may log until then.
  static BoundedOutput* output = [] {
    std::cout.flush();
    auto* made = new BoundedOutput(STDOUT_FILENO, BoundedOutput::kServerBound, "Tavrin");
    std::cout.rdbuf(made);
    standardOutput.store(made, std::memory_order_release);
    return made;
  }();
  return *output;
}

uint64_t droppedLines() {
  const BoundedOutput* output = standardOutput.load(std::memory_order_acquire);
  return output == nullptr ? 0 : output->droppedLines();
}

}  // namespace colorlog
