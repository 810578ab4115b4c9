#include "store/PutGroup.h"

#include <chrono>
#include <exception>

#include "kvcache/Spinning.h"

namespace {

// About two commits of a group under load: a put still waiting then is
// better off asleep. Spinning spares the put the wake-up, which on a busy
// machine can take longer than the commit it waits for.
constexpr int64_t kSpinBudgetNs = 30'000;

}  // namespace

PutGroup::PutGroup() : PutGroup(spinningPays() ? kSpinBudgetNs : 0) {}

PutGroup::PutGroup(int64_t spinBudgetNs) : spinBudgetNs_(spinBudgetNs) {}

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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(&put);
    if (leading_) return;  // the leader takes it up
    leading_ = true;
  }
  lead(nullptr, commit);
}

void PutGroup::lead(const Put* leader, const Commit& commit) {
  std::vector<Put*> group;
  std::vector<Put*> finished;
  std::exception_ptr thrown;
  for (bool more = true; more;) {
    group.clear();
    finished.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      group.swap(waiting_);
    }
    // Whatever the commit does, the group's other puts are let go and the
    // lead passed on: none may wait for a leader that has left.
    struct Release {
      PutGroup& self;
      const std::vector<Put*>& group;
      const Put* leader;
      std::vector<Put*>& finished;
      bool& more;
      ~Release() { more = self.release(group, leader, finished); }
    };
    {
      Release release{*this, group, leader, finished, more};
      try {
        commit(group);
      } catch (...) {
        // The group was not committed whole: its puts are told so, and the
        // waiting leader's thread gets the exception once it is done leading.
        for (Put* p : group) p->commitThrew = true;
        if (leader != nullptr) thrown = std::current_exception();
      }
    }
    // Told outside the lock: a detached put's maker answers its call here,
    // while the next put to come may already lead the next group.
    for (Put* p : finished) p->detached->done(*p);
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

bool PutGroup::release(const std::vector<Put*>& group, const Put* leader, std::vector<Put*>& finished) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Put* p : group) {
    if (p == leader) continue;
    if (p->detached != nullptr) {
      finished.push_back(p);
    } else {
      tell(*p, Put::State::Done);
    }
  }
  if (waiting_.empty()) {
    leading_ = false;
    return false;
  }
  if (waiting_.front()->detached != nullptr) {
    // No thread waits to take the lead: the next put to come leads, or this
    // thread once it has answered its group's calls.
    leading_ = false;
    return true;
  }
  tell(*waiting_.front(), Put::State::Leading);
  return false;
}

size_t PutGroup::waitingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

size_t PutGroup::sleepingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeping_;
}
