// broker_core::limiter: the pacing gate in front of broker REST requests. At most 10 slots are
// granted in any rolling second (both numbers fixed); waiting callers are served strictly in
// arrival order, and a wait ends early, recording nothing, when the back end's shutdown token
// fires.
//
// Arrival order holds because the caller at the head of the queue keeps the queue's FIFO lock
// while it sleeps for the window: later callers queue behind it instead of overtaking it.
//
// Time is the limiter's `MonotonicClock` (the steady clock unless a test drives a manual one).
//
// Thread safety: a RateLimiter is a shared handle (copies pace the same requests) and may be used
// from any task on any thread.
#pragma once

#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

namespace broker_core::limiter {

inline constexpr std::chrono::seconds kRateWindow{1};
inline constexpr std::size_t kRateMaxRequests = 10;

// The back end is shutting down: no slot was granted and nothing was recorded.
struct ShutDown {
  friend bool operator==(ShutDown, ShutDown) = default;
};

class RateLimiter {
 public:
  using TimePoint = foundation::runtime::TimePoint;

  // An empty request log watched by `shutdown` (the back end's cancellation token), timed by
  // `clock`.
  explicit RateLimiter(foundation::runtime::CancellationToken shutdown,
                       std::shared_ptr<const foundation::runtime::MonotonicClock> clock =
                           foundation::runtime::steady_monotonic_clock());

  // The monotonic instants of the grants still in the log, oldest first (at most 10).
  [[nodiscard]] std::vector<TimePoint> granted() const;

  [[nodiscard]] const foundation::runtime::CancellationToken& shutdown_token() const;

 private:
  friend foundation::runtime::Task<std::expected<TimePoint, ShutDown>> wait_rate_slot(RateLimiter);

  struct State {
    State(foundation::runtime::CancellationToken t,
          std::shared_ptr<const foundation::runtime::MonotonicClock> c)
        : token(std::move(t)), clock(std::move(c)) {}
    foundation::runtime::AsyncMutex queue;  // held by the caller being served, sleeps included
    mutable std::mutex mu;                  // guards `log` for granted() readers
    std::deque<TimePoint> log;
    foundation::runtime::CancellationToken token;
    std::shared_ptr<const foundation::runtime::MonotonicClock> clock;
  };
  std::shared_ptr<State> s_;
};

// Waits in turn for a slot and records it; yields the grant's instant. ShutDown (nothing
// recorded) when the token has fired by the time a slot is free, or at once when it had already.
// The token's firing during the wait ends it at once; so does cancelling the awaiting task,
// which then records nothing either.
[[nodiscard]] foundation::runtime::Task<std::expected<RateLimiter::TimePoint, ShutDown>>
acquire_rate_slot(RateLimiter limiter);

// The waiting part alone, without racing the token: checks the token only when a slot is free.
[[nodiscard]] foundation::runtime::Task<std::expected<RateLimiter::TimePoint, ShutDown>>
wait_rate_slot(RateLimiter limiter);

}  // namespace broker_core::limiter
