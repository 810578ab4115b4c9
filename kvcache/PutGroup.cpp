#include "kvcache/PutGroup.h"

void PutGroup::commit(Put& put, const Commit& commit) {
  std::vector<Put*> group;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.push_back(&put);
    if (!leading_) {
      leading_ = true;
      put.state = Put::State::Leading;
    } else {
      put.wake.wait(lock, [&put] { return put.state != Put::State::Waiting; });
      if (put.state == Put::State::Done) return;
    }
    group.swap(waiting_);
  }
  // Whatever the commit does, the group's other puts are let go and the
  // lead passed on: none may wait for a leader that has left.
  struct Release {
    PutGroup& self;
    const std::vector<Put*>& group;
    const Put& leader;
    ~Release() { self.release(group, leader); }
  } release{*this, group, put};
  commit(group);
}

void PutGroup::release(const std::vector<Put*>& group, const Put& leader) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Put* p : group) {
    if (p == &leader) continue;
    p->state = Put::State::Done;
    p->wake.notify_one();  // under the lock: the put may go once it sees Done
  }
  if (waiting_.empty()) {
    leading_ = false;
  } else {
    Put* next = waiting_.front();
    next->state = Put::State::Leading;
    next->wake.notify_one();
  }
}

size_t PutGroup::waitingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}
