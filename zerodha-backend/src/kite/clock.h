// zerodha_backend::kite clock: the monotonic time by which the Kite link paces, expires and
// retries.
//
// Request pacing, the placement window, the login state's lifetime and the restore retry read a
// `MonotonicClock` and sleep on it, so tests drive them with a `ManualMonotonicClock` instead of
// waiting (foundation/src/runtime/monotonic_clock.h).
#pragma once

#include "foundation/src/runtime/monotonic_clock.h"

namespace zerodha_backend::kite {

using foundation::runtime::Duration;
using foundation::runtime::ManualMonotonicClock;
using foundation::runtime::MonotonicClock;
using foundation::runtime::steady_monotonic_clock;
using foundation::runtime::Task;
using foundation::runtime::TimePoint;

}  // namespace zerodha_backend::kite
