/*
 * Works out how long a feed pauses between attempts and carries out the pause. Failed attempts add
 * up to rounds, the rounds set the delay, and each pause tells its caller whether a wake ended it.
 */
#include "broker-core/src/runtime/reconnect.h"

#include "foundation/src/runtime/select.h"

#include <algorithm>

namespace broker_core::runtime {

namespace rt = foundation::runtime;

rt::Duration ReconnectSchedule::next_delay() const {
  const rt::Duration cap = std::max(policy_.delay, policy_.max_delay);
  rt::Duration d = policy_.delay;
  // Comparing with half the cap before doubling keeps the product from overflowing. With 5 s and a
  // cap of 60 s the delays run 5, 10, 20, 40, then 60, as 40 is above 30.
  for (std::uint64_t r = 0; r < rounds_ && d < cap; ++r) d = d > cap / 2 ? cap : d * 2;
  return std::min(d, cap);
}

std::optional<std::uint64_t> ReconnectSchedule::failed() {
  const std::uint64_t per_round = std::max<std::uint64_t>(policy_.attempts_per_round, 1);
  if (++attempts_ < per_round) return std::nullopt;
  attempts_ = 0;
  return ++rounds_;
}

void ReconnectSchedule::reset() {
  rounds_ = 0;
  attempts_ = 0;
}

rt::Task<bool> pause_until_woken(rt::Notify& wake, std::uint64_t seen, rt::TimePoint deadline) {
  const auto r = co_await wake.wait_until(seen, deadline);
  // A cancelled wait unwinds when this task is being cancelled; otherwise it counts as not woken.
  if (r == rt::Notify::WaitResult::Cancelled) {
    co_await rt::unwind_if_cancelled();
    co_return false;
  }
  co_return r == rt::Notify::WaitResult::Notified;
}

rt::Task<bool> pause_until_woken(const rt::MonotonicClock& clock, rt::Notify* wake,
                                 std::uint64_t seen, rt::TimePoint deadline) {
  if (wake == nullptr) {
    co_await clock.sleep_until(deadline);
    co_return false;
  }
  auto elapsed = [&clock, deadline](rt::Selection<bool>& s) -> rt::Task<void> {
    co_await clock.sleep_until(deadline);
    s.finish(false);
  };
  auto woken = [wake, seen](rt::Selection<bool>& s) -> rt::Task<void> {
    co_await rt::detail::wait_or_unwind(*wake, seen);
    s.finish(true);
  };
  co_return co_await rt::select_first<bool>(std::move(elapsed), std::move(woken));
}

}  // namespace broker_core::runtime
