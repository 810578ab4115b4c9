#include "store/log/MetadataLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/TestHooks.h"
#include "base/UniqueFd.h"
#include "store/format/IoErrors.h"
#include "store/format/MetadataReader.h"
#include "store/format/RecordChecksums.h"
#include "store/format/RegularFile.h"

namespace {

// Length of the file up to and including its last line feed: where a torn
// last line (an append cut short by a crash) begins. Equal to `length` when
// the file ends in a whole line.
std::optional<off_t> wholeLinesLength(int fd, off_t length) {
  if (length == 0) return 0;
  char last = 0;
  if (readAt(fd, &last, 1, length - 1) != std::optional<size_t>(1)) return std::nullopt;
  if (last == '\n') return length;  // the usual case: one byte read
  char block[4096];
  for (off_t end = length - 1; end > 0;) {
    off_t start = end > static_cast<off_t>(sizeof(block)) ? end - static_cast<off_t>(sizeof(block)) : 0;
    size_t want = static_cast<size_t>(end - start);
    if (readAt(fd, block, want, start) != std::optional<size_t>(want)) return std::nullopt;
    for (size_t i = want; i > 0; --i) {
      if (block[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return 0;
}

// Writes the lines; the tests may have the write stop half way (of the
// metadata file's lines, `hooked`).
bool writeLines(int fd, const std::string& lines, bool hooked) {
  errno = 0;  // a write that takes nothing sets none: IoErrors names it so
  if (hooked && testhooks::fires("metadata-write-half")) {
    if (!writeAll(fd, lines.data(), lines.size() / 2)) return false;
    errno = ENOSPC;
    return false;
  }
  return writeAll(fd, lines.data(), lines.size());
}

// Line feeds over the bytes [from, end of file) of the file `name`: the
// lines there become empty lines, which every loader passes over. Through a
// descriptor of its own: a positioned write on an appending one would
// append. The file's length, or -1.
off_t blankFrom(int dirFd, const std::string& name, off_t from) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const std::string feeds(4096, '\n');
  for (off_t at = from; at < st.st_size;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(st.st_size - at, static_cast<off_t>(feeds.size())));
    const ssize_t done = ::pwrite(fd.get(), feeds.data(), n, at);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return -1;
    at += done;
  }
  return st.st_size;
}

}  // namespace

off_t MetadataLog::takeOut(int fd, off_t length) {
  if (name_ != kChecksumsFileName && testhooks::fires("metadata-cut")) {
    errno = EIO;
    return -1;
  }
  if (fd >= 0 ? cutTo(fd, length) : cutTo(dirFd_, name_, length)) return length;
  const int cutError = errno;
  // Where the file cannot be cut, the bytes past `length` still must not
  // read as lines; the length is then the file's, of whole (empty) lines.
  const off_t blanked = blankFrom(dirFd_, name_, length);
  errno = cutError;
  return blanked;
}

namespace {

}  // namespace

MetadataLog::MetadataLog(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}

void MetadataLog::expect(off_t length) {
  expected_ = length;
  cutPending_ = false;
}

off_t MetadataLog::startOf(int fd, off_t length, std::string* why) {
  if (cutPending_) {
    if (length < expected_) {
      if (why != nullptr) *why = name_ + " is shorter than the lines written to it";
      return -1;
    }
    const off_t start = length > expected_ ? takeOut(fd, expected_) : expected_;
    if (start < 0) {
      if (why != nullptr) {
        *why = "cannot cut " + name_ + " back to " + std::to_string(expected_) +
               " bytes, past which stand lines of a failed write: " + std::strerror(errno);
      }
      return -1;
    }
    cutPending_ = false;
    return start;
  }
  if (length == expected_) return length;
  // A torn last line is cut off rather than completed: completed, its
  // fragment could read as a record the store never wrote.
  const std::optional<off_t> whole = wholeLinesLength(fd, length);
  if (!whole) return -1;
  return *whole == length ? length : takeOut(fd, *whole);
}

void MetadataLog::cutBack(int fd, off_t length) {
  const off_t now = takeOut(fd, length);
  expected_ = now < 0 ? length : now;
  cutPending_ = now < 0;
}

const char* MetadataLog::checksumsName() { return kChecksumsFileName; }

void MetadataLog::checksumsLevel() {
  checksumsDecided_ = true;
  checksumsNew_ = false;
  checksums_ = std::make_unique<MetadataLog>(dirFd_, kChecksumsFileName);
}

void MetadataLog::checksumsFound(const ChecksumsSummary& found) {
  checksumsDecided_ = true;
  checksumsNew_ = false;
  checksums_.reset();
  const ChecksumsWriting writing = levelChecksums(dirFd_, found);
  if (writing == ChecksumsWriting::None) return;
  checksums_ = std::make_unique<MetadataLog>(dirFd_, kChecksumsFileName);
  checksumsNew_ = writing == ChecksumsWriting::New;
}

void MetadataLog::decideChecksums() {
  MetadataReader reader(dirFd_, name_);
  RecordChecksumReader sums(dirFd_);
  MetadataReader::Line line;
  while (reader.next(line)) sums.next(line);
  if (reader.state() == MetadataReader::State::Failed) {
    checksumsDecided_ = true;  // the append fails on the file itself
    return;
  }
  checksumsFound(sums.summary());
}

bool MetadataLog::append(const std::string& lines, std::string* why) {
  return append(lines, std::vector<std::optional<uint64_t>>(), why);
}

bool MetadataLog::append(const std::string& lines, const std::vector<std::optional<uint64_t>>& sums,
                         std::string* why) {
  if (!checksumsDecided_) decideChecksums();
  lastEntryBytes_ = 0;
  if (checksums_ == nullptr) return appendLines(lines, why);
  std::string entries = checksumsNew_ ? std::string(kChecksumsHeader) : std::string();
  if (sums.empty()) {
    std::vector<std::optional<uint64_t>> none(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')));
    entries += checksumEntries(lines, none);
  } else {
    entries += checksumEntries(lines, sums);
  }
  // The entries first: a reader that finds a line finds its entry.
  if (!checksums_->appendLines(entries, why)) return false;
  if (!appendLines(lines, why)) {
    checksums_->takeBack(entries);
    return false;
  }
  lastEntryBytes_ = entries.size();
  checksumsNew_ = false;
  return true;
}

bool MetadataLog::appendLines(const std::string& lines, std::string* why) {
  RegularFile file = RegularFile::openForAppending(dirFd_, name_);
  if (!file.ok()) {
    recordIoFailure(IoOp::Write, file.errorNumber(), name_);
    return false;
  }
  errno = 0;
  const off_t before = startOf(file.get(), file.length(), why);
  if (before < 0) {
    // A refusal of the log's own (a file shorter than written) is no
    // failure of the system's.
    if (errno != 0) recordIoFailure(IoOp::Write, errno, name_);
    return false;
  }
  expected_ = before;
  if (!writeLines(file.get(), lines, name_ != kChecksumsFileName)) {
    recordIoFailure(IoOp::Write, errno, name_);
    // Leave no partial line behind for the next load to trip over.
    cutBack(file.get(), before);
    return false;
  }
  if (!file.close()) {
    recordIoFailure(IoOp::Write, errno, name_);
    // The whole text went into the file, but the caller is told the write
    // failed and keeps its records as they were: the lines must go too, or
    // the next load would see changes reported as not made. The descriptor
    // is gone, so the cut goes by name.
    cutBack(-1, before);
    return false;
  }
  expected_ = lines.empty() || lines.back() == '\n' ? before + static_cast<off_t>(lines.size()) : -1;
  recordIoSuccess(IoOp::Write, name_);
  return true;
}

void MetadataLog::takeBack(const std::string& lines) {
  cutBack(-1, expected_ - static_cast<off_t>(lines.size()));
  if (checksums_ != nullptr && lastEntryBytes_ > 0) {
    checksums_->cutBack(-1, checksums_->expected_ - static_cast<off_t>(lastEntryBytes_));
    lastEntryBytes_ = 0;
    if (checksums_->expected_ <= 0) checksumsNew_ = true;  // its format line went too
  }
}
