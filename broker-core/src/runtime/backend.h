// broker_core::runtime backend: what every started broker back end hands the front door, and the
// one way to stop it.
//
// `BackendRuntime` is returned by every back end's start and kept by the front door while the
// back end runs: the router of the back end's own routes, the senders of its market and trading
// streams with their snapshot provider (events/hub.h), its cancellation token, and its task
// group. Every task the back end starts that may outlive the request or the caller that started
// it (stream workers, feed consumers, relays, schedulers, order mutations in flight, margin
// watchers and retries, batches detached from their request, its own shutdown sequence) is
// spawned through `tasks`.
//
// `stop_backend` is the bounded stop: it cancels the token (the back end's tasks wind down on
// it; an order mutation already on the wire keeps running until its answer or its own deadline,
// which ends before the group's, so its outcome is recorded and logged), then waits for the
// group for at most `stop_deadline` (5 s unless set). Whatever has not ended by then is named in
// one WARN line ("Backend tasks did not stop in time", target broker_core, field `tasks`: the
// names joined by ", ") and aborted. A quit never hangs on a task that ignores cancellation.
//
// Releasing a runtime without the stop (an error path, a test) cancels its token and aborts
// every task of its group.
//
// Thread safety: a runtime is owned by one task; the router, senders, provider and group it holds
// may be used from any number of tasks at once.
#pragma once

#include "broker-core/src/events/hub.h"
#include "foundation/src/net/http.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace broker_core::runtime {

// How long a stop waits for the back end's tasks before it aborts them.
inline constexpr foundation::runtime::Duration kDefaultStopDeadline = std::chrono::seconds(5);

// How much earlier than the stop deadline an order mutation in flight gives up waiting for its
// answer, so that its outcome (unknown) is recorded before the group is aborted.
inline constexpr foundation::runtime::Duration kMutationStopMargin = std::chrono::milliseconds(500);

// The record. `State` is the type of the back end's own shared record that it keeps alive
// (const void: any, as the front door holds it); a back end may return the record with its own
// type there, for what runs beside the router in its process and its tests, and it converts to
// `BackendRuntime` by a move.
template <class State = const void>
class BasicBackendRuntime {
 public:
  BasicBackendRuntime() = default;
  BasicBackendRuntime(BasicBackendRuntime&& other) noexcept { take(other); }
  // Forgets the state's type.
  template <class Other>
  requires(!std::is_same_v<Other, State> &&
           std::is_convertible_v<std::shared_ptr<Other>, std::shared_ptr<State>>)
      BasicBackendRuntime(BasicBackendRuntime<Other>&& other)
  noexcept {  // NOLINT: a conversion
    take(other);
  }
  BasicBackendRuntime& operator=(BasicBackendRuntime&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  BasicBackendRuntime(const BasicBackendRuntime&) = delete;
  BasicBackendRuntime& operator=(const BasicBackendRuntime&) = delete;
  // Cancels the token and aborts every task of the group (unless moved from).
  ~BasicBackendRuntime() { release(); }

  // The back end's own routes (local API, login routes).
  foundation::net::Handler router;
  events::EnvelopeSender market_events;
  events::EnvelopeSender trading_events;
  events::SnapshotProvider snapshot_provider;
  // Cancelling it asks the back end to stop.
  foundation::runtime::CancellationToken token;
  // Every task of the back end that may outlive its caller.
  foundation::runtime::TaskGroup tasks;
  // The longest a stop waits for `tasks` before aborting them, and the clock it waits on.
  foundation::runtime::Duration stop_deadline = kDefaultStopDeadline;
  std::shared_ptr<const foundation::runtime::MonotonicClock> stop_clock =
      foundation::runtime::steady_monotonic_clock();
  // The back end's own shared record, kept alive with the runtime.
  std::shared_ptr<State> state;

 private:
  template <class>
  friend class BasicBackendRuntime;

  template <class Other>
  void take(BasicBackendRuntime<Other>& o) noexcept {
    router = std::move(o.router);
    market_events = std::move(o.market_events);
    trading_events = std::move(o.trading_events);
    snapshot_provider = std::move(o.snapshot_provider);
    token = o.token;
    tasks = o.tasks;
    stop_deadline = o.stop_deadline;
    stop_clock = o.stop_clock;
    state = std::move(o.state);
    owned_ = std::exchange(o.owned_, false);
  }
  void release() noexcept {
    if (!std::exchange(owned_, false)) return;
    token.cancel();
    tasks.abort_all();
  }

  bool owned_ = true;
};

using BackendRuntime = BasicBackendRuntime<>;

// The names of the tasks that a stop had to abort (empty: the back end stopped in time).
struct StopReport {
  std::vector<std::string> aborted;
};

// The bounded stop above. Never fails; the runtime is consumed.
[[nodiscard]] foundation::runtime::Task<StopReport> stop_backend(BackendRuntime runtime);

// How long an order mutation in flight may still wait for its answer once its back end is asked
// to stop: the stop deadline less kMutationStopMargin (never below zero).
[[nodiscard]] foundation::runtime::Duration mutation_stop_grace(
    foundation::runtime::Duration stop_deadline);

}  // namespace broker_core::runtime
