/*
 * Both sides wait on one condition variable, and a reader that outruns its loader blocks in
 * takeEmpty() until giveBack().
 */
#include "store/index/LineBatchQueue.h"

#include <utility>

std::unique_ptr<LineBatch> LineBatchQueue::takeEmpty() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (empty_.empty() && made_ < kDepth) {
    ++made_;
    // The batch is already counted in made_, so the allocation needs no lock.
    lock.unlock();
    auto batch = std::make_unique<LineBatch>();
    // A batch is handed on only after the line that reaches kBatchBytes; the extra room takes that
    // line without reallocating if it is at most 4096 bytes.
    batch->text.reserve(kBatchBytes + 4096);
    return batch;
  }
  changed_.wait(lock, [&] { return !empty_.empty(); });
  std::unique_ptr<LineBatch> batch = std::move(empty_.back());
  empty_.pop_back();
  return batch;
}

void LineBatchQueue::pushFull(std::unique_ptr<LineBatch> batch) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    full_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

void LineBatchQueue::end() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

std::unique_ptr<LineBatch> LineBatchQueue::popFull() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !full_.empty() || ended_; });
  // Batches pushed before end() are still handed out first.
  if (full_.empty()) return nullptr;
  std::unique_ptr<LineBatch> batch = std::move(full_.front());
  full_.pop_front();
  return batch;
}

void LineBatchQueue::giveBack(std::unique_ptr<LineBatch> batch) {
  batch->clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    empty_.push_back(std::move(batch));
  }
  changed_.notify_all();
}
