// Reads a metadata file front to back in blocks of bounded size, handing out
// its whole lines one at a time, numbered from 1.
//
// Memory stays at one block whatever the file's length or its longest line.
// Only lines ended by "\n" count: text after the last "\n" is a torn last
// line (an append cut short by a crash), reported but never handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/format/MetadataLine.h"
#include "store/format/RegularFile.h"

// Owns its descriptor and its block buffer; not copyable. One reader reads
// one file once; it is not safe for use from several threads.
class MetadataReader {
 public:
  // Bytes asked of the file per read; a line of more text than this (its
  // "\n" not counted) is too long to hold and is handed out as overlong.
  static constexpr size_t kBlockBytes = 64 * 1024;
  static constexpr size_t kMaxLineBytes = kBlockBytes - 1;

  enum class State {
    Reading,  // open; next() hands out lines
    Missing,  // the file does not exist: an empty store, not a fault
    Failed,   // exists but cannot be opened or read; see error()
    Done,     // every whole line has been handed out
  };

  struct Line {
    uint64_t number = 0;    // from 1, counting every whole line, empty ones too
    std::string_view text;  // without its "\n"; valid until the next call of
                            // next(); empty when overlong
    bool overlong = false;  // more than kMaxLineBytes bytes, not kept
  };

  // Reads to the file's end, whatever it is when the reader gets there.
  static constexpr uint64_t kToEnd = UINT64_MAX;

  // Opens `path` for reading without blocking (a FIFO must not hang the
  // caller); a symbolic link is followed. Anything but a regular file is a
  // failure. Only the bytes [from, to) are read: a range of a file that
  // another thread appends to, whose bytes there no longer change. `from`
  // must be the start of a line, and line numbers count from it.
  explicit MetadataReader(const std::string& path, uint64_t from = 0, uint64_t to = kToEnd);
  // The same for `path` relative to the directory `dirFd`.
  MetadataReader(int dirFd, const std::string& path, uint64_t from = 0, uint64_t to = kToEnd);
  MetadataReader(const MetadataReader&) = delete;
  MetadataReader& operator=(const MetadataReader&) = delete;

  // The next whole line; false once there is none (State Done) or the file
  // could not be opened or read (State Failed, or Missing).
  bool next(Line& line);

  State state() const { return state_; }
  // Why the file could not be opened or read, as the system words it ("Is a
  // directory", "Permission denied", ...) or "not a regular file"; empty
  // while nothing failed.
  const std::string& error() const { return error_; }
  // Once Done: how many bytes follow the last "\n" (0 when the file ends in a
  // whole line or is empty). Those bytes are a torn last line.
  uint64_t tornBytes() const { return tornBytes_; }
  // Whole lines handed out so far.
  uint64_t lines() const { return lineNumber_; }

 private:
  // Reads more of the file behind the unread bytes; false at the end of the
  // file or on a read error (state_ then Failed).
  bool fill();
  void fail(std::string why);

  RegularFile file_;
  State state_ = State::Reading;
  std::string error_;
  // buffer_[begin_, end_) is read but not yet handed out.
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t lineNumber_ = 0;
  uint64_t tornBytes_ = 0;
  uint64_t position_ = 0;  // of the next byte to read
  uint64_t to_ = kToEnd;
};

// The loader's rule, shared by every index built from a metadata file: hands
// each well-formed whole line to `apply`, as a MetadataLine, in file order,
// so that the last line handed for a key is the one that counts. Overlong and
// malformed lines and a torn last line are passed over, and so is every line
// whose key text (up to its first ":") `wanted` turns down, before it is
// parsed. False when the file exists but cannot be read to its end
// (reader.error() says why).
template <typename Apply, typename Wanted>
bool forEachWellFormedLine(MetadataReader& reader, Apply&& apply, Wanted&& wanted) {
  MetadataReader::Line line;
  MetadataLine parsed;
  while (reader.next(line)) {
    if (line.overlong || !wanted(line.text.substr(0, line.text.find(':')))) continue;
    if (parseMetadataLine(line.text, parsed) != MetadataLineFault::None) continue;
    apply(parsed);
  }
  return reader.state() != MetadataReader::State::Failed;
}

template <typename Apply>
bool forEachWellFormedLine(MetadataReader& reader, Apply&& apply) {
  return forEachWellFormedLine(reader, apply, [](std::string_view) { return true; });
}
