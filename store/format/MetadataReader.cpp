/*
 * Hands out lines from one fixed block that slides over the file. next() looks for a line end
 * among the unread bytes and calls fill() for more when there is none; fill() moves those bytes to
 * the front, which is why a line's text lasts only until the following call. Once the state leaves
 * Reading, next() keeps returning false.
 */
#include "store/format/MetadataReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

MetadataReader::MetadataReader(const std::string& path, uint64_t from, uint64_t to)
    : MetadataReader(AT_FDCWD, path, from, to) {}

MetadataReader::MetadataReader(int dirFd, const std::string& path, uint64_t from, uint64_t to)
    : file_(RegularFile::openForReading(dirFd, path)), position_(from), to_(to) {
  if (file_.state() == RegularFile::State::Missing) {
    state_ = State::Missing;
  } else if (!file_.ok()) {
    fail(file_.error());
  } else {
    buffer_.resize(kBlockBytes);
  }
}

void MetadataReader::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
}

bool MetadataReader::fill() {
  // Keep the unread bytes, moved to the front, and read behind them.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    // The inner min keeps the subtraction from wrapping when position_ is already past to_; the
    // range then counts as ended.
    const uint64_t want = std::min<uint64_t>(buffer_.size() - end_, to_ - std::min(to_, position_));
    if (want == 0) return false;
    const ssize_t n = ::pread(file_.get(), buffer_.data() + end_, want, static_cast<off_t>(position_));
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      position_ += static_cast<uint64_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    fail(std::strerror(errno));
    return false;
  }
}

bool MetadataReader::next(Line& line) {
  if (state_ != State::Reading) return false;
  // Bytes of an overlong line dropped so far; its text is never held whole.
  uint64_t dropped = 0;
  for (;;) {
    const char* from = buffer_.data() + begin_;
    const void* feed = std::memchr(from, '\n', end_ - begin_);
    if (feed != nullptr) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(feed) - from);
      line.number = ++lineNumber_;
      line.overlong = dropped > 0;
      line.text = line.overlong ? std::string_view() : std::string_view(from, length);
      begin_ += length + 1;
      return true;
    }
    // A text of 65535 bytes and its line end just fill the block and are kept; with 65536 bytes
    // the block is full without a line end, and the line becomes overlong. Emptying it here also
    // gives fill() room, as a full block would look like the end of the file.
    if (end_ - begin_ == buffer_.size()) {
      // A full block and no line end: drop what is held and read on.
      dropped += end_ - begin_;
      begin_ = end_ = 0;
    }
    if (!fill()) {
      if (state_ == State::Failed) return false;
      tornBytes_ = dropped + (end_ - begin_);
      state_ = State::Done;
      return false;
    }
  }
}
