// revud_iri_diradad::lib shutdown: the Kotak back end's own part of its stop, which broker core's
// start-and-stop kit (broker-core/src/runtime/frame.h) runs.
//
// The stop task sleeps until the back end's token is cancelled; the kit then cancels the front
// door's limiter token (orders waiting for a rate slot give up) and runs `kotak_stop_steps` in
// this order: logs INFO "shutdown signal received, stopping background tasks", aborts the
// start-up task and waits for it, cancels the scheduler's token, closes the market feed's worker
// and waits for it (the worker watches its command queue even while it reconnects, so this ends
// promptly) and leaves the client with fresh queues, stops the order feed's reader and leaves
// that client with a fresh queue, aborts both feed consumers and waits for them together, stops
// the position re-seeds (a running one is aborted and awaited), and drains the tick recorder
// (its own token: nothing produces ticks any more, it writes what is queued and ends). The kit
// then ends the relays and the steps log INFO "shutdown complete". Nothing here can fail: a task
// that already ended, a closed command queue or a failed task are passed over silently. The
// sequence runs once; a second cancellation changes nothing.
//
// The steps hold at most one lock at a time (the market feed client's, then the order feed
// client's), and the start-up task is gone before either is asked for.
//
// Thread safety: runs as one task on the shared runtime.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/frame.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"

#include <optional>
#include <string_view>
#include <vector>

namespace revud_iri_diradad::lib {

inline constexpr std::string_view kLogTarget = "revud_iri_diradad";

struct KotakShutdownParts {
  foundation::runtime::CancellationToken shutdown;
  broker_core::limiter::RateLimiter limiter;
  std::optional<foundation::runtime::JoinHandle<void>> startup_task;
  SchedulerContext scheduler;
  SharedSFeedClient market_feed;
  SharedOrderFeedClient order_feed;
  std::optional<foundation::runtime::JoinHandle<void>> sfeed_consumer;
  std::optional<foundation::runtime::JoinHandle<void>> order_feed_consumer;
  // The tick recorder and its own token, stopped once the consumers have ended.
  std::shared_ptr<const market::storage::KotakTickRecorder> tick_recorder;
  foundation::runtime::CancellationToken tick_recorder_token;
  std::shared_ptr<broker_core::runtime::CoalescedRuns> position_refresh;
  // The relays, ended last, once nothing of the back end publishes any more.
  std::vector<foundation::runtime::JoinHandle<void>> relays;
};

// The steps above, taken out of `parts` (its token, limiter and relays are the kit's).
[[nodiscard]] broker_core::runtime::BackendStop kotak_stop_steps(KotakShutdownParts& parts);

// The kit's stop task over `parts`: waits for `shutdown`, cancels `limiter`'s token, runs
// kotak_stop_steps, ends `relays`.
[[nodiscard]] foundation::runtime::Task<void> kotak_stop_tasks(KotakShutdownParts parts);

}  // namespace revud_iri_diradad::lib
