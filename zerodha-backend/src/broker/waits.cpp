/*
 * Races one operation against the events that should end it early and returns the winner as a
 * variant. Each function builds its branches as coroutines that report to a shared Selection,
 * hands them to select_first and returns what that yields. The branches refer to the function's
 * own parameters or to objects the caller passed by reference, so these must stay alive until the
 * race is over.
 */
#include "zerodha-backend/src/broker/waits.h"

#include <functional>

namespace zerodha_backend::broker {

namespace net = foundation::net;

rt::Task<SessionWait> select_session_change(rt::CancellationToken token, SessionReceiver& session) {
  co_return co_await select_first<SessionWait>(shutdown_branch<SessionWait>(token),
                                               session_branch<SessionWait>(session));
}

rt::Task<SocketConnect> select_socket_connect(rt::CancellationToken token, std::string url,
                                              net::WsConnectOptions options, rt::Duration limit) {
  using Out = SocketConnect;
  // Capturing by reference is enough because url and options live in this coroutine's frame, which
  // stays suspended until select_first returns.
  auto connect = [&url, &options](Selection<Out>& s) -> rt::Task<void> {
    auto socket = co_await net::connect_websocket(url, options);
    // The expected goes in whole, so a failed connection also wins the race and its WsConnectError
    // reaches the caller.
    s.finish(Out(std::in_place_index<1>, std::move(socket)));
  };
  auto time_limit = [limit](Selection<Out>& s) -> rt::Task<void> {
    co_await rt::sleep(limit);
    s.finish(ConnectTimedOut{});
  };
  co_return co_await select_first<Out>(shutdown_branch<Out>(token), std::move(connect),
                                       std::move(time_limit));
}

rt::Task<RateSlotWait> select_kite_rate_slot(rt::CancellationToken token, SessionReceiver& session,
                                             kite::KiteRequestPacer pacer,
                                             kite::KiteRateClass kind) {
  using Out = RateSlotWait;
  auto slot = [&pacer, kind](Selection<Out>& s) -> rt::Task<void> {
    // The slot is taken only when this branch wins, under the pacer's lock.
    std::function<bool()> commit = [&s] { return s.claim(); };
    const bool taken = co_await kite::wait_kite_request_slot_if(pacer, kind, std::move(commit));
    // The race was already won through claim in commit, so just the value remains to be stored.
    // When taken is false, nothing is written here.
    if (taken) s.set(SlotGranted{});
  };
  co_return co_await select_first<Out>(shutdown_branch<Out>(token), session_branch<Out>(session),
                                       std::move(slot));
}

rt::Task<LockWait> select_order_lock(rt::CancellationToken token, SessionReceiver& session,
                                     rt::AsyncMutex& lock) {
  using Out = LockWait;
  co_return co_await select_first<Out>(shutdown_branch<Out>(token), session_branch<Out>(session),
                                       [&lock](Selection<Out>& s) -> rt::Task<void> {
                                         // The guard is moved into the outcome, so the caller
                                         // holds the lock for as long as it keeps the returned
                                         // guard.
                                         auto guard = co_await lock.lock();
                                         s.finish(std::move(guard));
                                       });
}

rt::Task<TimedLockWait> select_order_lock_or_timeout(rt::CancellationToken token,
                                                     SessionReceiver& session, rt::AsyncMutex& lock,
                                                     rt::TimePoint deadline,
                                                     const kite::MonotonicClock& clock) {
  using Out = TimedLockWait;
  co_return co_await select_first<Out>(shutdown_branch<Out>(token), session_branch<Out>(session),
                                       deadline_branch<Out>(clock, deadline),
                                       [&lock](Selection<Out>& s) -> rt::Task<void> {
                                         auto guard = co_await lock.lock();
                                         s.finish(std::move(guard));
                                       });
}

rt::Task<SleepWait> select_sleep_or_cancel(rt::CancellationToken token, SessionReceiver& session,
                                           rt::Duration pause, const kite::MonotonicClock& clock) {
  using Out = SleepWait;
  // The end is fixed once, before any branch starts: a pause of 5 seconds begun at 100 ends at
  // 105, even if its branch starts a little later.
  const auto deadline = clock.now() + pause;
  auto pause_ends = [&clock, deadline](Selection<Out>& s) -> rt::Task<void> {
    co_await clock.sleep_until(deadline);
    s.finish(SleepDone{});
  };
  co_return co_await select_first<Out>(shutdown_branch<Out>(token), session_branch<Out>(session),
                                       std::move(pause_ends));
}

}  // namespace zerodha_backend::broker
