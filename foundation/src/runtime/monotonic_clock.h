// Injectable monotonic clock, for code that paces, expires and retries on steady time.
//
// Code that reads a `MonotonicClock` and sleeps on it can be driven by tests with a
// `ManualMonotonicClock` instead of waiting. `steady_monotonic_clock()` is the real one:
// std::chrono::steady_clock and the runtime's timer.
//
// Thread safety: both clocks may be read, slept on and (the manual one) moved from any thread.
#pragma once

#include "foundation/src/runtime/runtime.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace foundation::runtime {

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  [[nodiscard]] virtual TimePoint now() const = 0;
  // Completes once now() >= deadline, at once when it already is. Cancelling the await (a lost
  // race, an aborted task) unwinds the task as every runtime wait does.
  [[nodiscard]] virtual Task<void> sleep_until(TimePoint deadline) const = 0;
};

// The process's steady clock.
[[nodiscard]] std::shared_ptr<const MonotonicClock> steady_monotonic_clock();

// A clock that moves only when told to; sleepers wake when it passes their deadline.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  // Starts an hour after the clock's epoch, so that "now - a few minutes" is still a valid time.
  explicit ManualMonotonicClock(TimePoint start = TimePoint{} + std::chrono::hours(1))
      : now_(start) {}

  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] Task<void> sleep_until(TimePoint deadline) const override;

  void advance(Duration d);
  void set(TimePoint t);

  // Tasks suspended in sleep_until right now.
  [[nodiscard]] std::size_t sleepers() const;
  // Blocks the calling thread (never a runtime thread) until at least `n` tasks sleep; false
  // when `limit` passed first.
  [[nodiscard]] bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable Notify moved_;
  mutable std::size_t sleepers_ = 0;
  TimePoint now_;
};

// What an Interval does with ticks that came due while its caller was busy.
enum class MissedTicks {
  // Skip them: the next tick is the first scheduled one still ahead, so a late caller gets one
  // tick at once and then the schedule as before (no burst).
  Skip,
  // Catch up tick by tick: every missed tick completes at once, in order, until the schedule is
  // reached again (a sampler that must take one sample per period).
  Burst,
};

// A periodic ticker on `clock`: the first tick completes at once, then one every `period` after
// the previous scheduled tick (the schedule does not drift with the caller's own time); missed
// ticks are handled as `missed` says. Cancelling tick() unwinds the caller as every wait does and
// leaves the schedule as it was. Used by one task at a time.
class Interval {
 public:
  explicit Interval(Duration period,
                    std::shared_ptr<const MonotonicClock> clock = steady_monotonic_clock(),
                    MissedTicks missed = MissedTicks::Skip)
      : period_(period), clock_(std::move(clock)), missed_(missed) {}
  Task<void> tick();

 private:
  Duration period_;
  std::shared_ptr<const MonotonicClock> clock_;
  MissedTicks missed_;
  std::optional<TimePoint> next_;  // the next scheduled tick, once the first one has passed
};

}  // namespace foundation::runtime
