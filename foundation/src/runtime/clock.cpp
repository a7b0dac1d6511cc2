/*
 * Supplies wall-clock time in nanoseconds, read from the system clock or from an atomic count
 * since the epoch that callers can move.
 */
#include "foundation/src/runtime/clock.h"

namespace foundation::runtime {

SystemTime SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

SystemTime ManualClock::now() const {
  return SystemTime(std::chrono::nanoseconds(ns_.load()));
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace foundation::runtime
