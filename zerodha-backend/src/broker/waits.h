// zerodha_backend::broker waits: every long wait of the back end, raced against its shutdown
// and, for work bound to a Kite session, against a change of that session.
//
// The back end never awaits a lock, a request slot, a socket, a queue or a timer on its own: it
// runs the operation together with the back-end token's `cancelled()`, the session watch and,
// where there is one, a deadline, and acts on whichever finishes first. `select_first` is that
// race; the members below are its uses.
//
// `select_first` (foundation/src/runtime/select.h) is that wait: exactly one branch wins, by
// claiming the call's `Selection`, and the branches are started in a fresh random rotation, so
// a shutdown that coincides with a finished operation is reported first only when the rotation
// reaches it first. An acquired lock guard that lost is released at once. A broadcast event or
// queue record that a losing branch has already taken is kept in the caller's `Pending` slot,
// and the caller's next wait yields it first, without racing.
//
// Session-bound members take a receiver of the session watch that the caller subscribed just
// before the wait, so only changes after that point count; a change, or the watch's sender being
// gone, both end the wait as `SessionChanged`. Callers that go on after the wait check the session
// generation again.
//
// Cancelling the awaiting task cancels every branch and unwinds the task as usual.
//
// Thread safety: a member runs entirely inside its caller's task; it starts no task of its own
// beyond its branches and takes no lock besides the one it is asked to acquire.
#pragma once

#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/select.h"
#include "foundation/src/runtime/sync.h"
#include "zerodha-backend/src/kite/clock.h"
#include "zerodha-backend/src/kite/limits.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zerodha_backend::broker {

namespace rt = foundation::runtime;

// The watch of the Kite session generation (auth/session.h).
using SessionReceiver = rt::watch::Receiver<std::uint64_t>;

// Outcomes shared by the members.
struct Shutdown {
  friend bool operator==(Shutdown, Shutdown) = default;
};
struct SessionChanged {
  friend bool operator==(SessionChanged, SessionChanged) = default;
};
struct DeadlinePassed {
  friend bool operator==(DeadlinePassed, DeadlinePassed) = default;
};

// The wait for the first of several things (foundation/src/runtime/select.h).
using rt::item_branch;
using rt::Pending;
using rt::select_first;
using rt::Selection;

// Branch makers for the common branches. The token and the receiver must outlive the race
// (they do: the caller holds them while it awaits).
template <class Outcome>
auto shutdown_branch(const rt::CancellationToken& token) {
  return [&token](Selection<Outcome>& s) -> rt::Task<void> {
    co_await token.cancelled();
    s.finish(Shutdown{});
  };
}
template <class Outcome>
auto session_branch(SessionReceiver& session) {
  return [&session](Selection<Outcome>& s) -> rt::Task<void> {
    (void)co_await session.changed();  // a change, or the sender gone
    s.finish(SessionChanged{});
  };
}
template <class Outcome>
auto deadline_branch(const kite::MonotonicClock& clock, rt::TimePoint deadline) {
  return [&clock, deadline](Selection<Outcome>& s) -> rt::Task<void> {
    co_await clock.sleep_until(deadline);
    s.finish(DeadlinePassed{});
  };
}

// --- members

using SessionWait = std::variant<Shutdown, SessionChanged>;
// Waits for the back end to stop or the Kite session to change (the stream supervisor's waits).
[[nodiscard]] rt::Task<SessionWait> select_session_change(rt::CancellationToken token,
                                                          SessionReceiver& session);

// The ticker socket's handshake did not finish within its time limit.
struct ConnectTimedOut {
  friend bool operator==(ConnectTimedOut, ConnectTimedOut) = default;
};
using SocketConnect =
    std::variant<Shutdown,
                 std::expected<foundation::net::WebSocket, foundation::net::WsConnectError>,
                 ConnectTimedOut>;
inline constexpr std::chrono::seconds kSocketConnectLimit{30};
// Connects a ticker socket unless the back end stops first or `limit` passes.
[[nodiscard]] rt::Task<SocketConnect> select_socket_connect(
    rt::CancellationToken token, std::string url, foundation::net::WsConnectOptions options,
    rt::Duration limit = kSocketConnectLimit);

// The request may start now; the slot has been taken.
struct SlotGranted {
  friend bool operator==(SlotGranted, SlotGranted) = default;
};
using RateSlotWait = std::variant<Shutdown, SessionChanged, SlotGranted>;
// Waits for a request slot of `kind`. A lost race takes no slot.
[[nodiscard]] rt::Task<RateSlotWait> select_kite_rate_slot(rt::CancellationToken token,
                                                           SessionReceiver& session,
                                                           kite::KiteRequestPacer pacer,
                                                           kite::KiteRateClass kind);

using LockWait = std::variant<Shutdown, SessionChanged, rt::AsyncMutex::Guard>;
// Acquires one of the order locks. A guard acquired by a lost race is released at once.
[[nodiscard]] rt::Task<LockWait> select_order_lock(rt::CancellationToken token,
                                                   SessionReceiver& session, rt::AsyncMutex& lock);

using TimedLockWait = std::variant<Shutdown, SessionChanged, DeadlinePassed, rt::AsyncMutex::Guard>;
// As select_order_lock, ending at `deadline` on `clock` as well.
[[nodiscard]] rt::Task<TimedLockWait> select_order_lock_or_timeout(
    rt::CancellationToken token, SessionReceiver& session, rt::AsyncMutex& lock,
    rt::TimePoint deadline, const kite::MonotonicClock& clock = *kite::steady_monotonic_clock());

// The next item of a broadcast receiver (an event, or its lag or closed report).
template <class T>
using EventItem = std::expected<T, rt::broadcast::RecvError>;
template <class T>
using EventWait = std::variant<Shutdown, SessionChanged, DeadlinePassed, EventItem<T>>;
// Waits for the next item of `events` (order batches waiting for a confirmation). An item kept in
// `pending` by an earlier wait is yielded first.
template <class T>
rt::Task<EventWait<T>> select_order_event_or_timeout(
    rt::CancellationToken token, SessionReceiver& session, rt::TimePoint deadline,
    rt::broadcast::Receiver<T>& events, Pending<EventItem<T>>& pending,
    const kite::MonotonicClock& clock = *kite::steady_monotonic_clock()) {
  using Out = EventWait<T>;
  if (pending)
    co_return Out(std::in_place_index<3>, std::move(*std::exchange(pending, std::nullopt)));
  auto next = [&events] { return events.recv(); };
  // Bound first: GCC 12 destroys a lambda temporary inside a co_await expression twice.
  auto shutdown = shutdown_branch<Out>(token);
  auto session_change = session_branch<Out>(session);
  auto deadline_passed = deadline_branch<Out>(clock, deadline);
  auto event = item_branch<3, Out, EventItem<T>>(pending, std::move(next));
  co_return co_await select_first<Out>(std::move(shutdown), std::move(session_change),
                                       std::move(deadline_passed), std::move(event));
}

// The pause ran out.
struct SleepDone {
  friend bool operator==(SleepDone, SleepDone) = default;
};
using SleepWait = std::variant<Shutdown, SessionChanged, SleepDone>;
// Pauses for `pause` on `clock` unless the back end stops or the session changes first.
[[nodiscard]] rt::Task<SleepWait> select_sleep_or_cancel(
    rt::CancellationToken token, SessionReceiver& session, rt::Duration pause,
    const kite::MonotonicClock& clock = *kite::steady_monotonic_clock());

// The next record of the chart recorder's queue; nothing once every sender is gone and the queue
// is empty. A record kept in `pending` by an earlier wait is yielded first.
template <class T>
using QueueWait = std::variant<Shutdown, std::optional<T>>;
template <class T>
rt::Task<QueueWait<T>> select_chart_queue_recv(rt::CancellationToken token,
                                               rt::mpsc::Receiver<T>& queue,
                                               Pending<std::optional<T>>& pending) {
  using Out = QueueWait<T>;
  if (pending)
    co_return Out(std::in_place_index<1>, std::move(*std::exchange(pending, std::nullopt)));
  auto next = [&queue] { return queue.recv(); };
  // Bound first: GCC 12 destroys a lambda temporary inside a co_await expression twice.
  auto shutdown = shutdown_branch<Out>(token);
  auto record = item_branch<1, Out, std::optional<T>>(pending, std::move(next));
  co_return co_await select_first<Out>(std::move(shutdown), std::move(record));
}

}  // namespace zerodha_backend::broker
