#include "broker-core/src/runtime/coalesced_runs.h"

#include <mutex>
#include <optional>

namespace broker_core::runtime {

namespace rt = foundation::runtime;

struct CoalescedRuns::State {
  rt::Executor ex;
  std::string name;
  Job job;
  rt::TaskGroup tasks;
  mutable std::mutex mu;
  bool running = false;
  bool again = false;  // requested while one ran
  bool stopped = false;
  std::uint64_t started = 0;
  std::uint64_t spawns = 0;  // tasks spawned, so a request knows whether its handle is the latest
  std::optional<rt::JoinHandle<void>> task;
};

namespace {

// Runs until no request came in during the last run.
rt::Task<void> run(std::shared_ptr<CoalescedRuns::State> s) {
  const CoalescedRuns::FollowUpDue due = [weak = std::weak_ptr<CoalescedRuns::State>(s)] {
    const auto held = weak.lock();
    if (!held) return false;
    std::lock_guard lk(held->mu);
    return held->again && !held->stopped;
  };
  for (;;) {
    co_await s->job(due);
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

CoalescedRuns::CoalescedRuns(rt::Executor ex, std::string name, Job job, rt::TaskGroup tasks)
    : s_(std::make_shared<State>()) {
  s_->ex = std::move(ex);
  s_->name = std::move(name);
  s_->job = std::move(job);
  s_->tasks = std::move(tasks);
}

void CoalescedRuns::request() {
  std::uint64_t mine = 0;
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopped) return;
    if (s_->running) {
      s_->again = true;
      return;
    }
    s_->running = true;
    ++s_->started;
    mine = ++s_->spawns;
  }
  // Spawned without the lock: the run may start (and even end) inside the spawn, and it takes
  // the lock itself.
  auto task = s_->tasks.spawn(s_->ex, s_->name, run(s_));
  std::lock_guard lk(s_->mu);
  if (!task) {  // the back end is stopping
    s_->running = false;
    --s_->started;
    return;
  }
  // A later run may have started meanwhile (this one ended inside the spawn): keep its handle.
  if (s_->spawns == mine) s_->task = std::move(*task);
}

rt::Task<void> CoalescedRuns::stop() {
  std::optional<rt::JoinHandle<void>> task;
  {
    std::lock_guard lk(s_->mu);
    s_->stopped = true;
    task = std::move(s_->task);
    s_->task.reset();
  }
  if (!task) co_return;
  task->abort();
  (void)co_await task->join();
}

std::uint64_t CoalescedRuns::started() const {
  std::lock_guard lk(s_->mu);
  return s_->started;
}

bool CoalescedRuns::running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

}  // namespace broker_core::runtime
