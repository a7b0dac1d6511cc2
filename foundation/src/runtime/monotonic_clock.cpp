/*
 * Implements steady time backed by the runtime's timer or moved by hand, and paces periodic ticks
 * on either. Moving the manual clock wakes its sleepers, which recheck their deadlines. A
 * condition variable reports changes in the sleeper count to blocked threads.
 */
#include "foundation/src/runtime/monotonic_clock.h"

#include <boost/system/system_error.hpp>

namespace foundation::runtime {

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] Task<void> sleep_until(TimePoint deadline) const override {
    co_await runtime::sleep_until(deadline);
  }
};

}  // namespace

std::shared_ptr<const MonotonicClock> steady_monotonic_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

TimePoint ManualMonotonicClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Task<void> ManualMonotonicClock::sleep_until(TimePoint deadline) const {
  for (;;) {
    // Read before the deadline check, so a move between the check and the wait ends the wait at
    // once.
    const auto seen = moved_.epoch();
    {
      std::lock_guard lk(mu_);
      if (now_ >= deadline) co_return;
      ++sleepers_;
    }
    cv_.notify_all();
    const bool woken = co_await moved_.wait(seen);
    {
      std::lock_guard lk(mu_);
      // Runs before the cancellation throw, so an aborted sleeper is no longer counted.
      --sleepers_;
    }
    cv_.notify_all();
    if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

void ManualMonotonicClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  moved_.notify_all();
}

void ManualMonotonicClock::set(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  moved_.notify_all();
}

std::size_t ManualMonotonicClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool ManualMonotonicClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return sleepers_ >= n; });
}

Task<void> Interval::tick() {
  if (!next_) {
    next_ = clock_->now() + period_;
    co_return;
  }
  const TimePoint due = *next_;
  if (due > clock_->now()) co_await clock_->sleep_until(due);
  TimePoint next = due + period_;
  if (missed_ == MissedTicks::Skip) {
    const TimePoint now = clock_->now();
    // With period 10, due 100 and now 125, next goes from 110 to 130; a next equal to now is
    // skipped too.
    if (next <= now) next += ((now - next) / period_ + 1) * period_;
  }
  // Reached only if the sleep did not throw, so a cancelled tick stays due.
  next_ = next;
}

}  // namespace foundation::runtime
