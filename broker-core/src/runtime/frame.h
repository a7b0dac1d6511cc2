// broker_core::runtime frame: the start-and-stop kit every back end's start is built on, so that
// a back end's start holds only its broker's own steps.
//
// A start makes its `BackendFrame` first: the back end's own cancellation token (not a child of
// the front door's), its task group, the stop deadline and the clock the stop waits on, the
// mutation tasks its order client runs in, its two module channels (market and trading, their
// capacities given by the back end) and the hub's two streams (market 32,768, trading 4,096),
// made here so that routes built before the end (a back end's own socket routes) can subscribe.
// The start then takes its own steps, spawning into the frame's group where it must. Its last
// step, once nothing can fail any more, is `finish`: it builds the hub from the frame's streams
// and the back end's snapshot provider, spawns the two relays ("market relay", "trading relay")
// with the back end's per-event transform and the stop task ("shutdown") into the group, and
// returns the runtime record (backend.h). A frame released without `finish` (a start that
// failed) cancels its token and aborts every task of its group: a failed start leaves nothing
// running.
//
// The stop task sleeps until the token is cancelled, then, once: cancels the order limiter's
// token (an order waiting for a rate slot gives up), runs the back end's own steps one after the
// other in its order, drains its recorders in order (what they hold queued is written), ends the
// relays once they have forwarded what their channels still hold (nothing publishes any more, and
// nothing published before is lost), and calls the back end's `stopped` (its last log line).
// A step never fails the stop: each one discards what it waits for. The runtime's bounded stop
// (stop_backend) awaits the whole group, with its deadline.
//
// Thread safety: a frame is owned by the start that made it; the token, group, channels and
// streams it hands out may be used from any task at once.
#pragma once

#include "broker-core/src/events/event.h"
#include "broker-core/src/events/hub.h"
#include "broker-core/src/events/relay.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/orders/send.h"
#include "broker-core/src/runtime/backend.h"
#include "foundation/src/net/http.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace broker_core::runtime {

// One step of a stop: awaited to its end before the next begins.
using StopStep = std::function<foundation::runtime::Task<void>()>;

// What a back end hands the kit for its stop. Not an aggregate: GCC 12 copies an aggregate
// coroutine argument bit by bit.
struct BackendStop {
  BackendStop() = default;
  BackendStop(std::vector<StopStep> s, std::vector<StopStep> r, std::function<void()> done)
      : steps(std::move(s)), recorders(std::move(r)), stopped(std::move(done)) {}
  // The back end's own steps, in its order, after the order limiter's token is cancelled.
  std::vector<StopStep> steps;
  // Each drains one recorder (asks it to stop if it has a token of its own, waits until it has
  // written what it held); after the steps, before the relays end.
  std::vector<StopStep> recorders;
  // Called last; not set: nothing.
  std::function<void()> stopped;
};

// Aborts `task` (none: nothing) and waits for it to end; its result, a failure included, is
// discarded. What a back end's own stop steps do with its long-lived tasks.
[[nodiscard]] foundation::runtime::Task<void> abort_and_wait(
    const std::optional<foundation::runtime::JoinHandle<void>>& task);

// A stop step over abort_and_wait(task).
[[nodiscard]] StopStep abort_step(std::optional<foundation::runtime::JoinHandle<void>> task);

// A back end's first start step: its account folder and any missing parents, on the blocking
// pool; false when that fails or the path is not a folder afterwards (it names a file).
[[nodiscard]] foundation::runtime::Task<bool> create_account_folder(std::filesystem::path dir);

// The stop task over its parts: waits for `token`, cancels `limiter`'s token, runs `stop`'s
// steps and recorders in order, aborts `relays` and waits for them to end, calls
// `stop.stopped`.
[[nodiscard]] foundation::runtime::Task<void> run_backend_stop(
    foundation::runtime::CancellationToken token, limiter::RateLimiter limiter, BackendStop stop,
    std::vector<foundation::runtime::JoinHandle<void>> relays);

// The same over relays spawned with `drain` (spawn_event_relays): after the recorders it cancels
// `drain` and waits for each relay to forward what its channel still holds and end, so every
// event published before the stop reaches the streams.
[[nodiscard]] foundation::runtime::Task<void> run_backend_stop(
    foundation::runtime::CancellationToken token, limiter::RateLimiter limiter, BackendStop stop,
    std::vector<foundation::runtime::JoinHandle<void>> relays,
    foundation::runtime::CancellationToken drain);

struct FrameOptions {
  std::size_t market_capacity = events::kModuleChannelCapacity;
  std::size_t trading_capacity = events::kModuleChannelCapacity;
  foundation::runtime::Duration stop_deadline = kDefaultStopDeadline;
  std::shared_ptr<const foundation::runtime::MonotonicClock> stop_clock =
      foundation::runtime::steady_monotonic_clock();
};

// What `finish` takes besides the frame.
template <class State = const void>
struct FrameEnd {
  foundation::net::Handler router;
  events::SnapshotProvider snapshot;
  events::RelayTransform transform = events::pass_through;
  BackendStop stop;
  std::shared_ptr<State> state;
};

class BackendFrame {
 public:
  // `limiter` is the order limiter: the front door's request log and stop token.
  explicit BackendFrame(limiter::RateLimiter limiter, FrameOptions options = {});
  BackendFrame(BackendFrame&& other) noexcept;
  BackendFrame& operator=(BackendFrame&&) = delete;
  BackendFrame(const BackendFrame&) = delete;
  BackendFrame& operator=(const BackendFrame&) = delete;
  // Unless finished or moved from: cancels the token and aborts every task of the group.
  ~BackendFrame();

  [[nodiscard]] const foundation::runtime::CancellationToken& token() const { return token_; }
  [[nodiscard]] const foundation::runtime::TaskGroup& tasks() const { return tasks_; }
  [[nodiscard]] const limiter::RateLimiter& limiter() const { return limiter_; }
  [[nodiscard]] foundation::runtime::Duration stop_deadline() const { return stop_deadline_; }
  // The group and the token, with the grace mutation_stop_grace gives the stop deadline.
  [[nodiscard]] orders::MutationTasks mutation_tasks() const;
  [[nodiscard]] const events::EventSender& market_events() const { return market_events_; }
  [[nodiscard]] const events::EventSender& trading_events() const { return trading_events_; }
  // The hub's streams, which the runtime hands the front door.
  [[nodiscard]] const events::EnvelopeSender& market_stream() const { return hub_.market; }
  [[nodiscard]] const events::EnvelopeSender& trading_stream() const { return hub_.trading; }

  // The last start step (see the top). The frame is spent.
  template <class State>
  [[nodiscard]] BasicBackendRuntime<State> finish(foundation::runtime::Executor ex,
                                                  FrameEnd<State> end) &&;

 private:
  // The relays and the stop task, spawned into the group.
  void spawn_tail(foundation::runtime::Executor ex, events::RelayTransform transform,
                  BackendStop stop);
  void release() noexcept;

  limiter::RateLimiter limiter_;
  foundation::runtime::CancellationToken token_;
  foundation::runtime::TaskGroup tasks_;
  foundation::runtime::Duration stop_deadline_;
  std::shared_ptr<const foundation::runtime::MonotonicClock> stop_clock_;
  events::EventSender market_events_;
  events::EventSender trading_events_;
  events::EventHub hub_;  // its provider comes with the end
  bool owned_ = true;
};

template <class State>
BasicBackendRuntime<State> BackendFrame::finish(foundation::runtime::Executor ex,
                                                FrameEnd<State> end) && {
  spawn_tail(std::move(ex), std::move(end.transform), std::move(end.stop));
  BasicBackendRuntime<State> runtime;
  runtime.router = std::move(end.router);
  runtime.market_events = hub_.market;
  runtime.trading_events = hub_.trading;
  runtime.snapshot_provider = std::move(end.snapshot);
  runtime.token = token_;
  runtime.tasks = tasks_;
  runtime.stop_deadline = stop_deadline_;
  runtime.stop_clock = stop_clock_;
  runtime.state = std::move(end.state);
  owned_ = false;  // the runtime owns the tasks now
  return runtime;
}

}  // namespace broker_core::runtime
