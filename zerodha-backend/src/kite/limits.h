// zerodha_backend::kite limits: how fast the back end may call Kite.
//
// Reads: Kite limits quotes, historical candles and every other REST call separately, so the
// REST client spaces the starts of its calls per kind (`KiteRequestPacer`): 1 s between quote
// requests, 333,333,334 ns between candle requests (three spacings are just over a second),
// 100 ms between all others. The pacer records the instant a slot was granted plus the spacing;
// it does not count requests in a window and does not know when a request ends, and waiters that
// wake for the same instant race for it (arrival order is not kept across sleeps).
//
// Orders: every order mutation passes `acquire_order_placement_slot`. New orders count against a
// daily budget of 5,000 per Indian calendar day and a rolling window of 400 per 60 s; every
// mutation, counted or not, then takes a slot of the back end's order limiter (10 per rolling
// second, broker_core::limiter). The gate is raced against the back end's shutdown and the Kite
// session watch, so no order leaves after the back end began to stop or after the login changed.
//
// Time: both read a `MonotonicClock` (clock.h) and the placement day a wall clock, so tests can
// drive them by hand.
//
// Thread safety: `KiteRequestPacer` and `OrderPlacementLimits` are shared handles (copies act
// on the same state) and may be used from any task on any thread.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/kite/clock.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace zerodha_backend::kite {

// --- request pacing

enum class KiteRateClass { Quote, Historical, General };

// The minimum spacing between two request starts of `kind`.
[[nodiscard]] Duration kite_rate_spacing(KiteRateClass kind);

// The kind of a REST path as the client sends it (after the base URL, query included):
// `/instruments/historical/...` (at least 24 bytes) is Historical, anything beginning `/quote`
// is Quote, every other path is General.
[[nodiscard]] KiteRateClass kite_rate_class(std::string_view path);

class KiteRequestPacer {
 public:
  explicit KiteRequestPacer(std::shared_ptr<const MonotonicClock> clock = steady_monotonic_clock());

  // The earliest start of the next request of `kind`; nothing before its first grant.
  [[nodiscard]] std::optional<TimePoint> next_start(KiteRateClass kind) const;
  [[nodiscard]] const MonotonicClock& clock() const { return *s_->clock; }

 private:
  friend Task<bool> wait_kite_request_slot_if(KiteRequestPacer pacer, KiteRateClass kind,
                                              std::function<bool()> commit);
  struct State {
    explicit State(std::shared_ptr<const MonotonicClock> c) : clock(std::move(c)) {}
    foundation::runtime::AsyncMutex lock;  // waiters in arrival order
    mutable std::mutex mu;                 // for next_start() readers
    std::map<KiteRateClass, TimePoint> next;
    std::shared_ptr<const MonotonicClock> clock;
  };
  std::shared_ptr<State> s_;
};

// Returns when a request of `kind` may start, and takes that slot. No error, no time limit of its
// own. Dropping the wait before it returns takes no slot and releases the lock if held.
[[nodiscard]] Task<void> wait_kite_request_slot(KiteRequestPacer pacer, KiteRateClass kind);

// As wait_kite_request_slot, but `commit` is asked, under the pacer's lock, just before the slot
// would be taken: false leaves the pacer unchanged and ends the wait with false. For races whose
// other branch may win in the same instant (broker/waits.h).
[[nodiscard]] Task<bool> wait_kite_request_slot_if(KiteRequestPacer pacer, KiteRateClass kind,
                                                   std::function<bool()> commit);

// Waits for a General slot unless `shutdown` fires first (the margin estimate's wait). True when
// the slot was taken, false on shutdown (no slot taken).
[[nodiscard]] Task<bool> wait_kite_request_slot_or_shutdown(
    KiteRequestPacer pacer, foundation::runtime::CancellationToken shutdown);

// --- order placement limits

inline constexpr std::uint64_t kDailyPlacementBudget = 5000;
inline constexpr std::size_t kPlacementWindowMax = 400;
inline constexpr std::chrono::seconds kPlacementWindow{60};
inline constexpr std::string_view kDailyBudgetReached =
    "Daily Kite placement budget reached; no order was sent";

// Counted placements of one back end.
struct PlacementBudget {
  foundation::time::Date day;  // the Indian calendar day `day_count` belongs to
  std::uint64_t day_count = 0;
  std::deque<TimePoint> recent;  // one instant per counted placement, oldest first
};

class OrderPlacementLimits {
 public:
  // Takes one per-second slot while the budget is held: true when granted, false when the back
  // end is shutting down (nothing recorded).
  using PerSecondGate = std::function<Task<bool>()>;

  struct Options {
    std::shared_ptr<const MonotonicClock> clock = steady_monotonic_clock();
    std::shared_ptr<const foundation::runtime::Clock> wall = foundation::runtime::system_clock();
    // Replaces the order limiter's wait (tests); the limiter's acquire_rate_slot when empty.
    PerSecondGate per_second;
  };

  // The budget starts empty; `limiter` is the back end's order limiter (10 per rolling second).
  explicit OrderPlacementLimits(broker_core::limiter::RateLimiter limiter);
  OrderPlacementLimits(broker_core::limiter::RateLimiter limiter, Options options);

  // A copy of the budget (for status and tests).
  [[nodiscard]] PlacementBudget budget() const;
  // Replaces the budget (tests start from a given count).
  void set_budget(PlacementBudget budget);

  [[nodiscard]] const broker_core::limiter::RateLimiter& limiter() const;

  struct State;

 private:
  friend Task<std::expected<void, error::ApiError>> acquire_order_placement_slot(
      OrderPlacementLimits limits, bool counted, foundation::runtime::CancellationToken shutdown,
      foundation::runtime::watch::Receiver<std::uint64_t>& session);
  std::shared_ptr<State> s_;
};

// The gate every order mutation passes: `counted` is true for a new order (POST) and false for a
// modification or cancellation. Yields success when the request may be sent now; Input
// kDailyBudgetReached (counted calls only, nothing recorded); Unauthorized when `shutdown` fires
// or the session watch reports a change (or its sender is gone) before a slot was granted,
// leaving the budget unchanged. `session` must have been subscribed by the caller before the
// call. A granted slot stays counted even if the caller's request then fails.
[[nodiscard]] Task<std::expected<void, error::ApiError>> acquire_order_placement_slot(
    OrderPlacementLimits limits, bool counted, foundation::runtime::CancellationToken shutdown,
    foundation::runtime::watch::Receiver<std::uint64_t>& session);

}  // namespace zerodha_backend::kite
