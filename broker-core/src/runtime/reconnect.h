// broker_core::runtime reconnect: when a broker feed that lost its socket tries again.
//
// A feed reconnects in rounds of `attempts_per_round` attempts and never gives up. In round r
// (from 0) each attempt comes `delay` x 2^r after the one before, at most `max_delay`: the first
// round keeps the plain delay, later rounds back off up to the cap. A round whose attempts all
// failed is reported once, so the feed logs one line per round, not one per attempt. A success,
// or a wake from outside (a new connect asks for one), starts again at round 0.
//
// `pause_until_woken` is the pause itself: one timed wait on the feed's wake signal, so a connect
// that comes during the pause is never lost and ends it at once.
//
// Thread safety: a `ReconnectSchedule` is a plain value used by the one task that reconnects;
// the pause may be awaited from any task.
#pragma once

#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace broker_core::runtime {

struct ReconnectPolicy {
  std::uint64_t attempts_per_round = 5;  // 0 counts as 1
  foundation::runtime::Duration delay = std::chrono::seconds(5);
  foundation::runtime::Duration max_delay = std::chrono::seconds(60);
};

class ReconnectSchedule {
 public:
  explicit ReconnectSchedule(ReconnectPolicy policy = {}) : policy_(policy) {}

  // The pause before the next attempt: `delay` doubled once per completed round, capped at
  // `max_delay` (and never below `delay` when the cap is smaller).
  [[nodiscard]] foundation::runtime::Duration next_delay() const;

  // Counts one failed attempt. Yields the number of the round it completed (1 for the first),
  // none while the round goes on.
  std::optional<std::uint64_t> failed();

  // After a success or a wake: the next attempt is the first of round 0.
  void reset();

  // Rounds completed since the last reset.
  [[nodiscard]] std::uint64_t rounds() const { return rounds_; }

 private:
  ReconnectPolicy policy_;
  std::uint64_t rounds_ = 0;
  std::uint64_t attempts_ = 0;  // failed attempts of the current round
};

// Waits until `deadline` (steady clock) or until `wake` moves past `seen`: true when woken (also
// at once when it already has), false when the deadline passed. Cancelling the await unwinds the
// task as every runtime wait does.
[[nodiscard]] foundation::runtime::Task<bool> pause_until_woken(
    foundation::runtime::Notify& wake, std::uint64_t seen, foundation::runtime::TimePoint deadline);

// The same pause on `clock` (a manual one in tests): true when `wake` moved past `seen`, false
// when the clock passed `deadline`. With no wake signal (null) only the deadline ends it.
[[nodiscard]] foundation::runtime::Task<bool> pause_until_woken(
    const foundation::runtime::MonotonicClock& clock, foundation::runtime::Notify* wake,
    std::uint64_t seen, foundation::runtime::TimePoint deadline);

}  // namespace broker_core::runtime
