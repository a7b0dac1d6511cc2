/*
 * Tracks member tasks in a mutex-guarded map shared by the handles and the task frames. A spawn
 * adds an entry, the frame's end removes it through leave(), and that wakes idle(), which
 * close_and_wait() races against a deadline.
 */
#include "foundation/src/runtime/task_group.h"

namespace foundation::runtime {

void detail::TaskGroupState::leave(std::uint64_t id) {
  {
    std::lock_guard lk(mu);
    members.erase(id);
  }
  changed.notify_all();
}

TaskGroup::TaskGroup() : s_(std::make_shared<detail::TaskGroupState>()) {}

void TaskGroup::close() const {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
}

bool TaskGroup::closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

std::vector<std::string> TaskGroup::running() const {
  std::lock_guard lk(s_->mu);
  std::vector<std::string> out;
  out.reserve(s_->members.size());
  for (const auto& [id, member] : s_->members) out.push_back(member.name);
  return out;
}

std::size_t TaskGroup::size() const {
  std::lock_guard lk(s_->mu);
  return s_->members.size();
}

Task<void> TaskGroup::idle() const {
  auto s = s_;  // the wait may outlive this handle
  for (;;) {
    // Read before the emptiness check, so a member leaving between the check and the wait still
    // ends the wait.
    const auto seen = s->changed.epoch();
    {
      std::lock_guard lk(s->mu);
      if (s->members.empty()) co_return;
    }
    co_await detail::wait_or_unwind(s->changed, seen);
  }
}

Task<std::vector<std::string>> TaskGroup::close_and_wait(
    Duration limit, std::shared_ptr<const MonotonicClock> clock) const {
  // Closed first, so the group can only shrink while it is waited for.
  close();
  const TimePoint deadline = clock->now() + limit;
  (void)co_await race(idle(), clock->sleep_until(deadline));
  std::vector<std::string> names;
  std::vector<std::function<void()>> aborts;
  {
    std::lock_guard lk(s_->mu);
    // Set under the lock that takes the snapshot: a member without an abort function yet is still
    // named, and its spawn() sees the flag and aborts it.
    s_->aborted = true;
    for (const auto& [id, member] : s_->members) {
      names.push_back(member.name);
      if (member.abort) aborts.push_back(member.abort);
    }
  }
  for (const auto& abort : aborts) abort();
  co_return names;
}

void TaskGroup::abort_all() const {
  std::vector<std::function<void()>> aborts;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->aborted = true;
    for (const auto& [id, member] : s_->members) {
      if (member.abort) aborts.push_back(member.abort);
    }
  }
  // Called unlocked, because a frame destroyed by an abort calls leave(), which locks the same
  // non-recursive mutex.
  for (const auto& abort : aborts) abort();
}

}  // namespace foundation::runtime
