#include "store/SwapBarrier.h"

void SwapBarrier::enter(const BeforeWaiting* before) {
  for (;;) {
    // Sequentially consistent, both here and in close(): either the closer
    // sees this put inside, or this put sees the barrier closed.
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) return;
    leave();
    if (before != nullptr) before->run(before->context);
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return !closed_.load(std::memory_order_seq_cst); });
  }
}

void SwapBarrier::leave() {
  if (inside_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closed_.load(std::memory_order_seq_cst)) {
    // Under the mutex, so that the closer cannot miss it between its look
    // and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    emptied_.notify_all();
  }
}

void SwapBarrier::close() {
  closed_.store(true, std::memory_order_seq_cst);
  std::unique_lock<std::mutex> lock(mutex_);
  emptied_.wait(lock, [this] { return inside_.load(std::memory_order_seq_cst) == 0; });
}

void SwapBarrier::open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.store(false, std::memory_order_seq_cst);
  }
  opened_.notify_all();
}
