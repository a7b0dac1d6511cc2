// foundation/runtime task group: the tasks of one component that may outlive whatever started
// them, spawned in one place so that stopping the component can wait for them, with a bound.
//
// Every task is spawned through `TaskGroup::spawn` under a short name ("market relay", "order
// place") and leaves the group by itself when it ends, however it ends (a value, a failure, an
// abort, the runtime going away). `close_and_wait` is the bounded stop: it refuses new tasks,
// waits until the group is empty or the time limit has passed on the given clock, then aborts
// what is still running and yields those tasks' names, in the order they were spawned. The group
// does not cancel anything by itself before the limit: the component asks its tasks to end first
// (its cancellation token), then waits here. A task that is aborted unwinds from the await it is
// suspended in; the group does not wait for that unwinding.
//
// Dropping every copy of a group leaves its tasks running (as dropping a JoinHandle does);
// `abort_all` ends them at once.
//
// Thread safety: a TaskGroup is a shared handle; copies refer to one group and may be used from
// any thread at once.
#pragma once

#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace foundation::runtime {

namespace detail {
struct TaskGroupState {
  std::mutex mu;
  bool closed = false;
  // Set once the group has aborted its tasks: a task whose spawn was under way then is aborted
  // as soon as it is spawned.
  bool aborted = false;
  std::uint64_t next_id = 0;
  struct Member {
    std::string name;
    std::function<void()> abort;  // set once the task is spawned
  };
  std::map<std::uint64_t, Member> members;  // by id, so in spawn order
  Notify changed;                           // notified whenever a member leaves

  void leave(std::uint64_t id);
};

// Held in a member task's frame: the task leaves the group when the frame goes, however it ends.
class TaskGroupMembership {
 public:
  TaskGroupMembership(std::shared_ptr<TaskGroupState> s, std::uint64_t id)
      : s_(std::move(s)), id_(id) {}
  TaskGroupMembership(TaskGroupMembership&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
  TaskGroupMembership& operator=(TaskGroupMembership&&) = delete;
  ~TaskGroupMembership() {
    if (s_) s_->leave(id_);
  }

 private:
  std::shared_ptr<TaskGroupState> s_;
  std::uint64_t id_;
};

template <class T>
Task<T> run_as_member(TaskGroupMembership membership, Task<T> task) {
  [[maybe_unused]] TaskGroupMembership held = std::move(membership);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    co_return co_await std::move(task);
  }
}
}  // namespace detail

class TaskGroup {
 public:
  // A new, open group with no task.
  TaskGroup();

  // Spawns `task` (as runtime.h's spawn) as a member named `name`. Yields nothing, and does not
  // start the task, once the group is closed.
  template <class T>
  std::optional<JoinHandle<T>> spawn(Executor ex, std::string name, Task<T> task) const;

  // The same for a callable returning a Task (kept alive for the task's lifetime).
  template <class F>
  auto spawn(Executor ex, std::string name, F f) const
      -> std::optional<JoinHandle<typename std::invoke_result_t<F&>::value_type>>
  requires std::is_invocable_v<F&>;

  // Refuses new tasks from now on; the running ones go on.
  void close() const;
  [[nodiscard]] bool closed() const;

  // The names of the tasks still running, in spawn order.
  [[nodiscard]] std::vector<std::string> running() const;
  [[nodiscard]] std::size_t size() const;

  // Completes once no task is left (at once when none is).
  [[nodiscard]] Task<void> idle() const;

  // Closes the group, waits until it is empty or `limit` has passed on `clock`, then aborts the
  // tasks still running and yields their names in spawn order (empty: every task ended in time).
  [[nodiscard]] Task<std::vector<std::string>> close_and_wait(
      Duration limit, std::shared_ptr<const MonotonicClock> clock = steady_monotonic_clock()) const;

  // Closes the group and aborts every task in it at once.
  void abort_all() const;

 private:
  std::shared_ptr<detail::TaskGroupState> s_;
};

template <class T>
std::optional<JoinHandle<T>> TaskGroup::spawn(Executor ex, std::string name, Task<T> task) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return std::nullopt;
    id = s_->next_id++;
    s_->members.emplace(id, detail::TaskGroupState::Member{std::move(name), {}});
  }
  auto handle = runtime::spawn<T>(
      std::move(ex),
      detail::run_as_member<T>(detail::TaskGroupMembership(s_, id), std::move(task)));
  bool abort_now = false;
  {
    std::lock_guard lk(s_->mu);
    // Gone already when the task ended before this line.
    if (auto it = s_->members.find(id); it != s_->members.end()) {
      it->second.abort = [handle] { handle.abort(); };
      abort_now = s_->aborted;
    }
  }
  if (abort_now) handle.abort();
  return handle;
}

template <class F>
auto TaskGroup::spawn(Executor ex, std::string name, F f) const
    -> std::optional<JoinHandle<typename std::invoke_result_t<F&>::value_type>>
requires std::is_invocable_v<F&> {
  using T = typename std::invoke_result_t<F&>::value_type;
  return spawn<T>(std::move(ex), std::move(name),
                  [](F f) -> Task<T> { co_return co_await f(); }(std::move(f)));
}

}  // namespace foundation::runtime
