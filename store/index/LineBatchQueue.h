// Whole metadata lines on their way from the one thread that reads the file
// to one of the threads that load them into the index: batches of lines,
// each with its key's hash, in a bounded queue that keeps them in order.
// The batches go round: the loader gives each back empty for the reader to
// fill again, so the memory of a load stays at a few batches per loader.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Lines back to back; line i is text[ends[i-1], ends[i]) (from 0 for the
// first), hashes[i] the hash of its key, and sums[kSumBytes * i, +kSumBytes)
// its record's checksum as its entry's hex digits (RecordChecksumReader::
// nextSumText; blanks: none), parsed by the loader. Owned by whoever holds
// it.
struct LineBatch {
  static constexpr size_t kSumBytes = 16;
  std::string text;
  std::vector<size_t> ends;
  std::vector<uint64_t> hashes;
  std::string sums;

  void add(std::string_view line, uint64_t hash, std::string_view sum = {}) {
    text.append(line);
    ends.push_back(text.size());
    hashes.push_back(hash);
    if (sum.size() == kSumBytes) {
      sums.append(sum);
    } else {
      sums.append(kSumBytes, ' ');
    }
  }
  void clear() {
    text.clear();
    ends.clear();
    hashes.clear();
    sums.clear();
  }
  template <typename Visit>
  void forEach(Visit&& visit) const {
    size_t begin = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      const std::string_view sum = std::string_view(sums).substr(i * kSumBytes, kSumBytes);
      visit(std::string_view(text).substr(begin, ends[i] - begin), hashes[i], sum.front() == ' ' ? std::string_view() : sum);
      begin = ends[i];
    }
  }
};

// One reader, one loader. Thread-safe; every field is guarded by mutex_.
//
// Invariants: at most kDepth batches exist (made_); each is held by the
// reader, in full_, held by the loader or in empty_; full_ holds batches in
// the order they were pushed; once ended_, nothing more is pushed.
class LineBatchQueue {
 public:
  static constexpr size_t kDepth = 4;
  // Bytes of line text after which the reader hands a batch on.
  static constexpr size_t kBatchBytes = 32 * 1024;

  // Reader: a batch to fill, made or given back; waits while all are on
  // their way or with the loader.
  std::unique_ptr<LineBatch> takeEmpty();
  // Reader: hands a filled batch to the loader.
  void pushFull(std::unique_ptr<LineBatch> batch);
  // Reader: no more batches will come.
  void end();

  // Loader: the next batch, in order; null once the reader has ended and
  // every batch has been taken. Waits for one otherwise.
  std::unique_ptr<LineBatch> popFull();
  // Loader: a batch it is done with.
  void giveBack(std::unique_ptr<LineBatch> batch);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<LineBatch>> full_;
  std::vector<std::unique_ptr<LineBatch>> empty_;
  size_t made_ = 0;
  bool ended_ = false;
};
