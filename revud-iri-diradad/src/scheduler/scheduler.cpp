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
  master.settings.sleep = [monotonic = timers.monotonic](rt::Duration d) {
    return monotonic->sleep_until(monotonic->now() + d);
  };

  std::vector<rt::JoinHandle<void>> jobs;
  jobs.push_back(rt::spawn(ex, run_daily_cleanup(context.storage, context.config, context.market,
                                                 cleanup_token, timers)));
  jobs.push_back(rt::spawn(ex, market::master::kotak_master_auto_update(master, master_token)));
  jobs.push_back(rt::spawn(
      ex, run_atm_straddle_sampler(context.market, context.storage, sampler_token, timers)));
  co_await kotak_join_scheduler_jobs(std::move(jobs));
}

}  // namespace

rt::Task<bool> kotak_wait_until_or_cancelled(rt::CancellationToken token,
                                             std::shared_ptr<const rt::MonotonicClock> clock,
                                             rt::TimePoint deadline) {
  auto outcome = co_await rt::race(token.cancelled(), clock->sleep_until(deadline));
  co_return outcome.index() == 1;
}

rt::JoinHandle<void> start_scheduler(rt::Executor ex, const lib::SchedulerContext& context,
                                     SchedulerTimers timers) {
  auto copy = std::make_shared<const lib::SchedulerContext>(context);
  return rt::spawn(ex, scheduler_task(std::move(copy), std::move(timers)));
}

rt::Task<void> kotak_join_scheduler_jobs(std::vector<rt::JoinHandle<void>> jobs) {
  for (auto& job : jobs) (void)co_await job.join();
}

}  // namespace revud_iri_diradad::scheduler
