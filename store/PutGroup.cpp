#include "store/PutGroup.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/Spinning.h"

namespace {

// About two commits of a group under load: a put still waiting then is
// better off asleep. Spinning spares the put the wake-up, which on a busy
// machine can take longer than the commit it waits for.
constexpr int64_t kSpinBudgetNs = 30'000;

// The group the calling thread leads, if any: for handOn(), called from
// within its commit. A thread leads one group at a time.
thread_local void* ledByThisThread = nullptr;

}  // namespace

PutGroup::PutGroup() : PutGroup(spinningPays() ? kSpinBudgetNs : 0) {}

PutGroup::PutGroup(int64_t spinBudgetNs) : spinBudgetNs_(spinBudgetNs) {}

PutGroup::~PutGroup() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  writerWake_.notify_all();
  for (std::thread& t : writers_) t.join();
}

void PutGroup::commit(Put& put, const Commit& commit) {
  bool leads = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(&put);
    if (!leading_) {
      leading_ = true;
      leads = true;
      put.state.store(Put::State::Leading, std::memory_order_relaxed);
    }
  }
  if (!leads) {
    await(put);
    if (put.state.load(std::memory_order_acquire) == Put::State::Done) return;
  }
  lead(&put, commit);
}

void PutGroup::submit(Put& put, const Commit& commit) {
  const bool writers = startWriters(commit);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(&put);
    if (leading_) return;  // the leader takes it up
    if (writers) {
      writerWake_.notify_one();
      return;
    }
    leading_ = true;
  }
  lead(nullptr, commit);
}

void PutGroup::queue(Put& put) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.push_back(&put);
}

void PutGroup::leadQueued(const Commit& commit) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (leading_ || waiting_.empty()) return;
    leading_ = true;
  }
  lead(nullptr, commit);
}

bool PutGroup::startWriters(const Commit& commit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (writersStarted_) return !writers_.empty();
  writersStarted_ = true;
  try {
    writerCommit_ = commit;
    while (writers_.size() < kWriters) writers_.emplace_back([this] { writerLoop(); });
  } catch (...) {
    // Fewer threads, or none: the submitting threads lead.
  }
  return !writers_.empty();
}

void PutGroup::writerLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      writerWake_.wait(lock, [this] { return stopping_ || (!leading_ && !waiting_.empty()); });
      if (stopping_) return;
      leading_ = true;
    }
    lead(nullptr, writerCommit_);
  }
}

void PutGroup::handOn() {
  Led* led = static_cast<Led*>(ledByThisThread);
  if (led != nullptr && !led->released) release(*led);
}

void PutGroup::lead(const Put* leader, const Commit& commit) {
  std::vector<Put*> group;
  std::exception_ptr thrown;
  for (bool more = true; more;) {
    group.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      group.swap(waiting_);
    }
    Led led;
    led.group = &group;
    led.leader = leader;
    void* const outer = std::exchange(ledByThisThread, &led);
    try {
      commit(group);
    } catch (...) {
      // The group was not committed whole: its puts are told so, and the
      // waiting leader's thread gets the exception once it is done leading.
      if (!led.released) {
        for (Put* p : group) p->commitThrew = true;
      }
      if (leader != nullptr) thrown = std::current_exception();
    }
    // Whatever the commit did, the group's other puts are let go and the
    // lead passed on: none may wait for a leader that has left.
    if (!led.released) release(led);
    ledByThisThread = outer;
    more = led.more;
    // Told outside the lock: a detached put's maker answers its call here,
    // while the next group is written meanwhile. Each exactly once.
    for (size_t i = 0; i < led.detachedCount; ++i) {
      try {
        group[i]->detached->done(*group[i]);
      } catch (...) {
        // The answer is done()'s own: it is not given again.
      }
    }
    leader = nullptr;  // its put was in the first group
    if (more) {
      // The puts queued meanwhile, when no one came to lead them.
      std::lock_guard<std::mutex> lock(mutex_);
      more = !leading_ && !waiting_.empty();
      if (more) leading_ = true;
    }
  }
  if (thrown) std::rethrow_exception(thrown);
}

bool PutGroup::spin(Put& put) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::nanoseconds(spinBudgetNs_);
  do {
    for (int i = 0; i < 32; ++i) {
      if (put.state.load(std::memory_order_acquire) != Put::State::Waiting) return true;
      cpuRelax();
    }
  } while (Clock::now() < until);
  return false;
}

void PutGroup::await(Put& put) {
  if (spinBudgetNs_ > 0 && !spinning_.exchange(true, std::memory_order_acquire)) {
    const bool done = spin(put);
    spinning_.store(false, std::memory_order_release);
    if (done) return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  ++sleeping_;
  put.wake.wait(lock, [&put] { return put.state.load(std::memory_order_relaxed) != Put::State::Waiting; });
  --sleeping_;
}

void PutGroup::tell(Put& put, Put::State state) {
  // Woken first: once the state is stored, a spinning thread may return and
  // take the Put, condition variable and all, with it. A sleeping one cannot
  // look before mutex_ is released, and then finds the state stored.
  put.wake.notify_one();
  put.state.store(state, std::memory_order_release);
}

void PutGroup::release(Led& led) noexcept {
  std::vector<Put*>& group = *led.group;
  led.released = true;
  std::lock_guard<std::mutex> lock(mutex_);
  size_t detached = 0;
  for (size_t i = 0; i < group.size(); ++i) {
    Put* p = group[i];
    if (p == led.leader) continue;
    if (p->detached != nullptr) {
      std::swap(group[detached++], group[i]);  // kept for the leader to tell
    } else {
      tell(*p, Put::State::Done);
    }
  }
  led.detachedCount = detached;
  if (waiting_.empty()) {
    leading_ = false;
    return;
  }
  if (waiting_.front()->detached != nullptr) {
    // No thread waits to take the lead: a writer thread leads, or this
    // thread once it has answered its group's calls.
    leading_ = false;
    led.more = true;
    writerWake_.notify_one();
    return;
  }
  tell(*waiting_.front(), Put::State::Leading);
}

size_t PutGroup::waitingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

size_t PutGroup::sleepingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeping_;
}
