/*
 * Builds what a back end's start shares with its stop, and carries out that stop. The stop is
 * itself a task of the group it winds down: it sleeps on the frame's token, then runs the back
 * end's steps, the recorders and the relays' end in that order. Its two forms differ only in
 * whether the relays are aborted or drained. A frame that still owns its group cancels and aborts
 * it when destroyed.
 */
#include "broker-core/src/runtime/frame.h"

#include <system_error>
#include <utility>

namespace broker_core::runtime {

namespace rt = foundation::runtime;

rt::Task<void> abort_and_wait(const std::optional<rt::JoinHandle<void>>& task) {
  if (!task) co_return;
  // The abort only asks; the join keeps the next stop step from starting while this task still
  // runs.
  task->abort();
  (void)co_await task->join();
}

StopStep abort_step(std::optional<rt::JoinHandle<void>> task) {
  // abort_and_wait takes the handle by reference, so this closure must outlive the task it
  // returns; run_stop_steps awaits each step while `stop` still holds it.
  return [task = std::move(task)]() -> rt::Task<void> { co_await abort_and_wait(task); };
}

namespace {

bool make_folder(const std::filesystem::path& dir) noexcept {
  try {
    // The error code covers file system failures; the catch covers what can still throw, such as a
    // failed allocation, which noexcept would turn into the end of the program.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return !ec && std::filesystem::is_directory(dir, ec);
  } catch (...) {
    return false;
  }
}

}  // namespace

rt::Task<bool> create_account_folder(std::filesystem::path dir) {
  auto make = [dir = std::move(dir)] { return make_folder(dir); };
  co_return co_await rt::spawn_blocking(std::move(make));
}

namespace {

// Borrows its arguments: both callers hold them by value and await it at once.
rt::Task<void> run_stop_steps(const rt::CancellationToken& token,
                              const limiter::RateLimiter& limiter, const BackendStop& stop) {
  co_await token.cancelled();
  // Front-door waits (placement slots) must not outlive the back end.
  limiter.shutdown_token().cancel();
  for (const auto& step : stop.steps) co_await step();
  for (const auto& drain : stop.recorders) co_await drain();
}

}  // namespace

rt::Task<void> run_backend_stop(rt::CancellationToken token, limiter::RateLimiter limiter,
                                BackendStop stop, std::vector<rt::JoinHandle<void>> relays) {
  co_await run_stop_steps(token, limiter, stop);
  // Every relay is asked to end before the first is awaited, so they wind down together.
  for (const auto& relay : relays) relay.abort();
  for (const auto& relay : relays) (void)co_await relay.join();
  if (stop.stopped) stop.stopped();
}

rt::Task<void> run_backend_stop(rt::CancellationToken token, limiter::RateLimiter limiter,
                                BackendStop stop, std::vector<rt::JoinHandle<void>> relays,
                                rt::CancellationToken drain) {
  co_await run_stop_steps(token, limiter, stop);
  // Nothing of the back end publishes any more: the relays forward what their channels still
  // hold, then end.
  drain.cancel();
  for (const auto& relay : relays) (void)co_await relay.join();
  if (stop.stopped) stop.stopped();
}

BackendFrame::BackendFrame(limiter::RateLimiter limiter, FrameOptions options)
    : limiter_(std::move(limiter)),
      stop_deadline_(options.stop_deadline),
      stop_clock_(std::move(options.stop_clock)),
      market_events_(events::new_module_channel(options.market_capacity)),
      trading_events_(events::new_module_channel(options.trading_capacity)),
      hub_(events::new_event_hub({})) {}

// Copies the handles and hands over only the duty to clean up, so the destructor of `other` does
// nothing and the token is not cancelled by the move.
BackendFrame::BackendFrame(BackendFrame&& other) noexcept
    : limiter_(other.limiter_),
      token_(other.token_),
      tasks_(other.tasks_),
      stop_deadline_(other.stop_deadline_),
      stop_clock_(other.stop_clock_),
      market_events_(other.market_events_),
      trading_events_(other.trading_events_),
      hub_(other.hub_),
      owned_(std::exchange(other.owned_, false)) {}

BackendFrame::~BackendFrame() {
  release();
}

void BackendFrame::release() noexcept {
  if (!std::exchange(owned_, false)) return;
  token_.cancel();
  tasks_.abort_all();
}

orders::MutationTasks BackendFrame::mutation_tasks() const {
  orders::MutationTasks mutations(tasks_, token_, mutation_stop_grace(stop_deadline_));
  mutations.clock = stop_clock_;
  return mutations;
}

void BackendFrame::spawn_tail(rt::Executor ex, events::RelayTransform transform, BackendStop stop) {
  // Given to the relays and to the stop task alike, so the cancel in run_backend_stop reaches the
  // relays.
  rt::CancellationToken drain;
  auto relays = events::spawn_event_relays(
      tasks_, ex, {{market_events_, hub_.market}, {trading_events_, hub_.trading}},
      std::move(transform), drain);
  (void)tasks_.spawn(ex, "shutdown",
                     run_backend_stop(token_, limiter_, std::move(stop), std::move(relays), drain));
}

}  // namespace broker_core::runtime
