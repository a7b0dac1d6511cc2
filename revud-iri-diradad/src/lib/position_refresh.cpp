/*
 * Runs position refreshes one at a time and folds requests made during a run into a single further
 * run. The requesting side and the running task share one State, whose flags are read and changed
 * under its mutex.
 */
#include "revud-iri-diradad/src/lib/position_refresh.h"

#include <mutex>
#include <optional>

namespace revud_iri_diradad::lib {

namespace rt = foundation::runtime;

struct PositionRefreshRequests::State {
  rt::Executor ex;
  Refresh refresh;
  rt::TaskGroup tasks;
  mutable std::mutex mu;
  bool running = false;
  bool again = false;  // requested while one ran
  bool stopped = false;
  std::uint64_t started = 0;
  std::optional<rt::JoinHandle<void>> task;
};

namespace {

// Re-seeds until no request came in during the last one.
rt::Task<void> run(std::shared_ptr<PositionRefreshRequests::State> s) {
  // The mutex is taken only after the refresh and released at the end of each pass, so it is never
  // held across the await. Testing again and clearing running under one lock keeps a request from
  // slipping between them. Three requests during the first run cause one more, and started goes
  // from 1 to 2.
  for (;;) {
    co_await s->refresh();
    std::lock_guard lk(s->mu);
    if (!s->again || s->stopped) {
      s->running = false;
      co_return;
    }
    s->again = false;
    ++s->started;
  }
}

}  // namespace

PositionRefreshRequests::PositionRefreshRequests(rt::Executor ex, Refresh refresh,
                                                 rt::TaskGroup tasks)
    : s_(std::make_shared<State>()) {
  s_->ex = std::move(ex);
  s_->refresh = std::move(refresh);
  s_->tasks = std::move(tasks);
}

void PositionRefreshRequests::request() {
  std::lock_guard lk(s_->mu);
  if (s_->stopped) return;
  if (s_->running) {
    s_->again = true;
    return;
  }
  auto task = s_->tasks.spawn(s_->ex, "position refresh", run(s_));
  if (!task) return;  // the back end is stopping
  // The lock is still held from before the spawn, so even a refresh that ends at once cannot clear
  // running before it is set here.
  s_->running = true;
  ++s_->started;
  s_->task = std::move(*task);
}

rt::Task<void> PositionRefreshRequests::stop() {
  std::optional<rt::JoinHandle<void>> task;
  {
    std::lock_guard lk(s_->mu);
    s_->stopped = true;
    task = std::move(s_->task);
    // A moved-from optional still holds a value; the reset makes a second stop() find no task and
    // return. The join happens outside the lock because the task may need the mutex to finish.
    s_->task.reset();
  }
  if (!task) co_return;
  task->abort();
  (void)co_await task->join();
}

std::uint64_t PositionRefreshRequests::started() const {
  std::lock_guard lk(s_->mu);
  return s_->started;
}

}  // namespace revud_iri_diradad::lib
