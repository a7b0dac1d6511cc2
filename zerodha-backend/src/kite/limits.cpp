/*
 * Paces the starts of Kite requests and gates order mutations. Both halves hold their state behind
 * a shared pointer with two locks: an async mutex that puts waiting tasks in line, and a plain
 * mutex held for short steps that never suspend. A waiter looks at the shared state, sleeps to an
 * absolute instant if it must, and looks again, because waking does not promise a slot. Where a
 * wait races a shutdown or a session change, it claims the race before it records the slot, so a
 * lost race adds nothing to the pacer or the placement budget.
 */
#include "zerodha-backend/src/kite/limits.h"

#include "zerodha-backend/src/broker/waits.h"

namespace zerodha_backend::kite {

namespace rt = foundation::runtime;
using error::ApiError;

// --- request pacing

Duration kite_rate_spacing(KiteRateClass kind) {
  switch (kind) {
    case KiteRateClass::Quote:
      return std::chrono::seconds(1);
    // 3 x 333,333,334 ns is 1,000,000,002 ns, so the fourth start comes 2 ns more than a second
    // after the first.
    case KiteRateClass::Historical:
      // Not 333,333,333: three spacings must add up to just over one second.
      return std::chrono::nanoseconds(333'333'334);
    case KiteRateClass::General:
      break;
  }
  return std::chrono::milliseconds(100);
}

// Case-sensitive prefix tests on the raw path: `/quote/ltp` is Quote, while `/instruments` alone,
// or a path that still carries its base URL, is General.
KiteRateClass kite_rate_class(std::string_view path) {
  constexpr std::string_view kHistorical = "/instruments/historical/";
  constexpr std::string_view kQuote = "/quote";
  if (path.starts_with(kHistorical)) return KiteRateClass::Historical;
  if (path.starts_with(kQuote)) return KiteRateClass::Quote;
  return KiteRateClass::General;
}

KiteRequestPacer::KiteRequestPacer(std::shared_ptr<const MonotonicClock> clock)
    : s_(std::make_shared<State>(std::move(clock))) {}

// Takes only the plain mutex, so it never waits behind the async lock. The instant may already
// have passed, and a waiter can move it as soon as this returns.
std::optional<TimePoint> KiteRequestPacer::next_start(KiteRateClass kind) const {
  std::lock_guard lk(s_->mu);
  const auto it = s_->next.find(kind);
  if (it == s_->next.end()) return std::nullopt;
  return it->second;
}

Task<bool> wait_kite_request_slot_if(KiteRequestPacer pacer, KiteRateClass kind,
                                     std::function<bool()> commit) {
  const Duration spacing = kite_rate_spacing(kind);
  // `pacer` is held by value in the coroutine frame, which keeps this reference valid across the
  // suspensions below.
  auto& s = *pacer.s_;
  for (;;) {
    TimePoint next;
    {
      // Held for one look at the table and released before the sleep, so a Quote waiter sleeping
      // out its second does not hold up a General one.
      auto guard = co_await s.lock.lock();
      const TimePoint now = s.clock->now();
      std::lock_guard lk(s.mu);
      const auto it = s.next.find(kind);
      next = it == s.next.end() ? now : it->second;
      if (now >= next) {
        // `commit` runs with `s.mu` held, so it must not call next_start() on this pacer.
        if (commit && !commit()) co_return false;
        // Counted from the grant, not from the old entry, so idle time earns no burst: a General
        // entry due at 100 ms but granted at 250 ms moves to 350 ms, not 200 ms.
        s.next[kind] = now + spacing;
        co_return true;
      }
    }
    // An absolute deadline: after waking, the entry is read again, since another waiter may have
    // taken the slot meanwhile.
    co_await s.clock->sleep_until(next);
  }
}

Task<void> wait_kite_request_slot(KiteRequestPacer pacer, KiteRateClass kind) {
  // An empty function skips the commit test, so the wait can only end with true and its result may
  // be dropped.
  std::function<bool()> always;
  (void)co_await wait_kite_request_slot_if(std::move(pacer), kind, std::move(always));
}

Task<bool> wait_kite_request_slot_or_shutdown(KiteRequestPacer pacer,
                                              rt::CancellationToken shutdown) {
  using Out = std::variant<broker::Shutdown, broker::SlotGranted>;
  auto slot = [&pacer](broker::Selection<Out>& s) -> Task<void> {
    // Claims the race at the moment the slot would be taken; if shutdown has already won, the
    // pacer's entry stays where it was.
    std::function<bool()> commit = [&s] { return s.claim(); };
    const bool taken =
        co_await wait_kite_request_slot_if(pacer, KiteRateClass::General, std::move(commit));
    if (taken) s.set(broker::SlotGranted{});
  };
  auto r =
      co_await broker::select_first<Out>(broker::shutdown_branch<Out>(shutdown), std::move(slot));
  co_return std::holds_alternative<broker::SlotGranted>(r);
}

// --- order placement limits

struct OrderPlacementLimits::State {
  State(broker_core::limiter::RateLimiter l, Options o)
      : limiter(std::move(l)), options(std::move(o)) {}
  broker_core::limiter::RateLimiter limiter;
  Options options;
  rt::AsyncMutex lock;    // held from the day check to the count, except while the window sleeps
  mutable std::mutex mu;  // guards `budget` for budget() readers
  PlacementBudget budget;
};

OrderPlacementLimits::OrderPlacementLimits(broker_core::limiter::RateLimiter limiter)
    : OrderPlacementLimits(std::move(limiter), Options{}) {}

OrderPlacementLimits::OrderPlacementLimits(broker_core::limiter::RateLimiter limiter,
                                           Options options)
    : s_(std::make_shared<State>(std::move(limiter), std::move(options))) {
  // The gate dereferences both clocks without a check, so a null one given in the options is
  // replaced here.
  if (!s_->options.clock) s_->options.clock = steady_monotonic_clock();
  if (!s_->options.wall) s_->options.wall = rt::system_clock();
  if (!s_->options.per_second) {
    // Captures the limiter, not `s_`: State stores this closure, and a captured `s_` would make
    // State own itself. The coroutine reads its capture through the stored closure, so State must
    // outlive the call.
    s_->options.per_second = [limiter = s_->limiter]() -> Task<bool> {
      auto slot = co_await broker_core::limiter::acquire_rate_slot(limiter);
      co_return slot.has_value();
    };
  }
}

const broker_core::limiter::RateLimiter& OrderPlacementLimits::limiter() const {
  return s_->limiter;
}

PlacementBudget OrderPlacementLimits::budget() const {
  std::lock_guard lk(s_->mu);
  return s_->budget;
}

// Takes `mu` but not the gate's async lock, so it can land in the middle of a gate pass. If `day`
// is not today's Indian date, the next pass zeroes `day_count` but keeps `recent`, which must be
// oldest first.
void OrderPlacementLimits::set_budget(PlacementBudget budget) {
  std::lock_guard lk(s_->mu);
  s_->budget = std::move(budget);
}

namespace {

using GateResult = std::expected<void, ApiError>;
using GateOutcome = std::variant<broker::Shutdown, broker::SessionChanged, GateResult>;

// The gate itself, run as one branch of the race; it claims the race before it counts.
Task<void> run_placement_gate(std::shared_ptr<OrderPlacementLimits::State> s, bool counted,
                              broker::Selection<GateOutcome>& sel) {
  const auto& clock = *s->options.clock;
  for (;;) {
    auto guard = co_await s->lock.lock();
    // Read again on each pass, so a window sleep that crosses Indian midnight is checked against
    // the new day.
    const auto today = foundation::time::ist_date(s->options.wall->now());
    {
      std::lock_guard lk(s->mu);
      if (today != s->budget.day) {
        s->budget.day = today;
        s->budget.day_count = 0;
      }
      // Tested before the window, so a spent budget is refused at once instead of after a sleep.
      // With 4,999 counted the next order passes; with 5,000 it is refused.
      if (counted && s->budget.day_count >= kDailyPlacementBudget) {
        sel.finish(GateResult(std::unexpected(ApiError::input(std::string(kDailyBudgetReached)))));
        co_return;
      }
    }
    std::optional<TimePoint> window_free;
    {
      const TimePoint now = clock.now();
      std::lock_guard lk(s->mu);
      // Expiry and `free_at` meet at the same instant, so a waiter woken on time finds room: a
      // placement at 10 s blocks until 70 s and is dropped at 70 s.
      auto& recent = s->budget.recent;
      while (!recent.empty() && now - recent.front() >= kPlacementWindow) recent.pop_front();
      if (counted && recent.size() >= kPlacementWindowMax) {
        const TimePoint free_at = recent.front() + kPlacementWindow;
        if (free_at > now) window_free = free_at;
      }
    }
    if (window_free) {
      // The budget is released while the window sleeps; the day and the budget are checked again.
      guard.unlock();
      co_await clock.sleep_until(*window_free);
      continue;
    }
    // The per-second slot is taken with the budget held, so mutations pass one at a time.
    const bool granted = co_await s->options.per_second();
    if (!granted) {
      sel.finish(GateResult(std::unexpected(ApiError::unauthorized())));
      co_return;
    }
    if (!sel.claim()) co_return;  // shutdown or a session change won meanwhile: nothing counted
    if (counted) {
      // Read afresh because the per-second wait may have taken time; the earlier instant would let
      // this entry leave the window too soon.
      const TimePoint now = clock.now();
      std::lock_guard lk(s->mu);
      s->budget.recent.push_back(now);
      ++s->budget.day_count;
    }
    sel.set(GateResult{});
    co_return;
  }
}

}  // namespace

Task<std::expected<void, ApiError>> acquire_order_placement_slot(
    OrderPlacementLimits limits, bool counted, rt::CancellationToken shutdown,
    rt::watch::Receiver<std::uint64_t>& session) {
  auto state = limits.s_;
  auto gate = [&state, counted](broker::Selection<GateOutcome>& sel) -> Task<void> {
    co_await run_placement_gate(state, counted, sel);
  };
  auto r = co_await broker::select_first<GateOutcome>(
      broker::shutdown_branch<GateOutcome>(shutdown), broker::session_branch<GateOutcome>(session),
      std::move(gate));
  // The other two outcomes carry no error of their own, so shutdown and a session change both
  // become Unauthorized.
  if (auto* result = std::get_if<GateResult>(&r)) co_return std::move(*result);
  co_return std::unexpected(ApiError::unauthorized());
}

}  // namespace zerodha_backend::kite
