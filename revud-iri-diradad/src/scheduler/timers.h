// revud_iri_diradad::scheduler timers: the clocks and periods of the scheduler's three jobs.
//
// Wall-clock readings (today's date, the 15:35 IST target, sample times) come from `clock`;
// every wait is a deadline on `monotonic`, so tests drive the jobs with manual clocks instead of
// waiting. A job sees its cancellation only while it waits.
//
// Thread safety: the clocks are shared and may be read from any task.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace revud_iri_diradad::scheduler {

inline constexpr std::string_view kLogTarget = "revud_iri_diradad::scheduler";

// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct SchedulerTimers {
  SchedulerTimers() {}
  std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock();
  std::shared_ptr<const foundation::runtime::MonotonicClock> monotonic =
      foundation::runtime::steady_monotonic_clock();
  // From the end of one cleanup pass to the next.
  foundation::runtime::Duration cleanup_period = std::chrono::seconds(86'400);
  // Of the ATM straddle sampler's ticker.
  foundation::runtime::Duration sample_period = std::chrono::seconds(1);
  // From the end of one scrip-master check to the next.
  foundation::runtime::Duration master_check_period = std::chrono::seconds(900);
};

// Waits until `deadline` on `clock`: true when it came, false when `token` was cancelled first
// (or already is).
[[nodiscard]] foundation::runtime::Task<bool> kotak_wait_until_or_cancelled(
    foundation::runtime::CancellationToken token,
    std::shared_ptr<const foundation::runtime::MonotonicClock> clock,
    foundation::runtime::TimePoint deadline);

}  // namespace revud_iri_diradad::scheduler
