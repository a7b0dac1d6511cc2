/*
 * Starts the background jobs under one parent task and ties their end to the context's token. The
 * parent works on a shared copy of the context, gives each job its own child token, and stays
 * suspended until the jobs that started have ended. A separate helper lets a wait on the monotonic
 * clock be cut short by a token.
 */
#include "revud-iri-diradad/src/scheduler/scheduler.h"

#include "revud-iri-diradad/src/market/master/download.h"
#include "revud-iri-diradad/src/scheduler/cleanup.h"
#include "revud-iri-diradad/src/scheduler/sampler.h"

namespace revud_iri_diradad::scheduler {

namespace rt = foundation::runtime;

namespace {

// The context behind a pointer: GCC 12 copies an aggregate coroutine argument bit by bit.
rt::Task<void> scheduler_task(std::shared_ptr<const lib::SchedulerContext> shared,
                              SchedulerTimers timers) {
  auto ex = co_await rt::asio::this_coro::executor;
  // The reference holds across every suspension because `shared` is a parameter kept in the
  // coroutine's frame.
  const lib::SchedulerContext& context = *shared;
  const rt::CancellationToken cleanup_token = context.token.child();
  const rt::CancellationToken master_token = context.token.child();
  const rt::CancellationToken sampler_token = context.token.child();

  market::master::KotakMasterInputs master;
  master.data_dir = context.master.data_dir;
  master.rest = context.master.rest;
  master.store = context.storage;
  master.market = context.market;
  master.gate = context.master.gate;
  master.clock = timers.clock;
  master.settings.auto_update_interval = timers.master_check_period;
  // The clock is captured by value, so the closure keeps it alive. The duration becomes a deadline
  // on that clock: 900 s asked for at 100 s waits until 1,000 s, and a manual clock can drive this
  // job too.
  master.settings.sleep = [monotonic = timers.monotonic](rt::Duration d) {
    return monotonic->sleep_until(monotonic->now() + d);
  };

  std::vector<rt::JoinHandle<void>> jobs;
  // Tasks of the back end's group; none is started once it is closed.
  auto push = [&jobs](std::optional<rt::JoinHandle<void>> job) {
    // A refused spawn gives an empty optional, so the list may hold fewer than three handles.
    if (job) jobs.push_back(std::move(*job));
  };
  push(context.tasks.spawn(
      ex, "daily cleanup",
      run_daily_cleanup(context.storage, context.config, context.market, cleanup_token, timers)));
  push(context.tasks.spawn(ex, "master auto update",
                           market::master::kotak_master_auto_update(master, master_token)));
  push(context.tasks.spawn(
      ex, "straddle sampler",
      run_atm_straddle_sampler(context.market, context.storage, sampler_token, timers)));
  // Waiting here means that joining the scheduler's handle also waits for its jobs.
  co_await kotak_join_scheduler_jobs(std::move(jobs));
}

}  // namespace

rt::Task<bool> kotak_wait_until_or_cancelled(rt::CancellationToken token,
                                             std::shared_ptr<const rt::MonotonicClock> clock,
                                             rt::TimePoint deadline) {
  // The argument order fixes the meaning of the index: 0 is the token, 1 the deadline. Swapping
  // the two would report a cancellation as a deadline reached.
  auto outcome = co_await rt::race(token.cancelled(), clock->sleep_until(deadline));
  co_return outcome.index() == 1;
}

rt::JoinHandle<void> start_scheduler(rt::Executor ex, const lib::SchedulerContext& context,
                                     SchedulerTimers timers) {
  auto copy = std::make_shared<const lib::SchedulerContext>(context);
  // Taken out first because `copy` is moved into the coroutine by the next statement; a group
  // reached through it would depend on that coroutine's frame to stay alive.
  auto tasks = copy->tasks;
  auto task = tasks.spawn(ex, "scheduler", scheduler_task(std::move(copy), std::move(timers)));
  // None: the back end is stopping; the empty handle's join fails at once.
  return task ? std::move(*task) : rt::JoinHandle<void>();
}

rt::Task<void> kotak_join_scheduler_jobs(std::vector<rt::JoinHandle<void>> jobs) {
  // Joining in list order costs no extra time, since the jobs run on their own.
  for (auto& job : jobs) (void)co_await job.join();
}

}  // namespace revud_iri_diradad::scheduler
