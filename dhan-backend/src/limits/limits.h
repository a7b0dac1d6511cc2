// dhan_backend::limits: Dhan's request limits kept on our side, so that no call is refused for
// its rate.
//
// Reads wait in rate-limit buckets chosen by the leading bytes of their path (case-sensitive,
// first row wins):
//   "/optionchain" -> chain bucket (3 s, 1), then data bucket (1 s, 5) and (86,400 s, 100,000);
//   "/charts/"     -> data bucket (1 s, 5) and (86,400 s, 100,000);
//   "/marketfeed/" -> quote bucket (1 s, 1);
//   anything else  -> default bucket (1 s, 20).
// Order mutations pass one at a time through the order queue: at most 25 admitted requests per
// order id (the modification key), (60 s, 250), (3,600 s, 1,000) and (86,400 s, 7,000) over all
// admitted mutations, then a slot of broker core's per-second order limiter. Everything is
// counted at admission, before the request is sent, and stays counted whatever follows.
//
// Each bucket and the queue is an async mutex served in arrival order and held across its
// sleeps, so waiters of one bucket are served in turn; no lock is held while a request is sent.
// Sleeps are the injectable monotonic clock's, raced against the back end's token. A caller that
// abandons a wait releases the lock and records nothing.
//
// The order gate: placements and modifications are sent only when the back end was ready to
// trade (both feeds up, book synchronised) when they entered and its book epoch has not moved by
// the time they leave the queue; cancellations are never held by it. While no probe is installed
// both checks pass. The sender asks both before it builds the request: an order they refuse never
// reached Dhan.
//
// Thread safety: every member may be used from any task; the lists change only under their lock.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dhan_backend::limits {

inline constexpr std::string_view kBucketCancelledText = "Dhan request cancelled";
inline constexpr std::string_view kBucketStoppingText = "Dhan is stopping.";
inline constexpr std::string_view kQueueStoppedText = "Dhan backend is stopping";
inline constexpr std::string_view kModificationLimitText =
    "Dhan permits at most 25 modifications per order.";
inline constexpr std::string_view kQueueSleepStoppedText =
    "Dhan is stopping; queued order was not sent.";
inline constexpr std::string_view kSlotCancelledText = "Dhan queued order cancelled";
inline constexpr std::string_view kFrontDoorStoppingText =
    "The active broker is stopping. The queued order was not sent.";
inline constexpr std::string_view kGateNotReadyText =
    "Dhan feeds or positions are not ready; order was not sent";
inline constexpr std::string_view kGateChangedText =
    "Dhan feeds or positions changed while queued; order was not sent. Reconcile before retrying.";

inline constexpr std::uint32_t kModificationsPerOrder = 25;

// At most `maximum` admissions in any `window`.
struct Limit {
  std::chrono::seconds window;
  std::size_t maximum;
};

// The monotonic instants at which the bucket admitted a request, oldest first.
using Bucket = foundation::runtime::AsyncLocked<std::deque<foundation::runtime::TimePoint>>;

struct OrderQueue {
  std::deque<foundation::runtime::TimePoint> order_times;
  std::map<std::string, std::uint32_t, std::less<>> modification_counts;
};

// Created empty with the client, kept for the back end's life.
struct DhanLimits {
  DhanLimits(broker_core::limiter::RateLimiter orders, foundation::runtime::CancellationToken stop,
             std::shared_ptr<const foundation::runtime::MonotonicClock> monotonic)
      : order_slot_limiter(std::move(orders)),
        shutdown(std::move(stop)),
        clock(std::move(monotonic)) {}
  DhanLimits(const DhanLimits&) = delete;
  DhanLimits& operator=(const DhanLimits&) = delete;

  broker_core::limiter::RateLimiter order_slot_limiter;
  foundation::runtime::CancellationToken shutdown;
  std::shared_ptr<const foundation::runtime::MonotonicClock> clock;
  mutable foundation::runtime::AsyncLocked<OrderQueue> order_queue;
  mutable Bucket data_bucket;
  mutable Bucket quote_bucket;
  mutable Bucket default_bucket;
  mutable Bucket chain_bucket;
};

// Sleeps on `clock` until `until`, racing `stop`: true when the sleep ended, false when the
// token fired first (at once when it already had).
[[nodiscard]] foundation::runtime::Task<bool> dhan_sleep_or_stop(
    std::shared_ptr<const foundation::runtime::MonotonicClock> clock,
    foundation::runtime::TimePoint until, foundation::runtime::CancellationToken stop);

// Waits until `bucket` admits one more request under `table` and records it. Errors:
// kBucketCancelledText (the token had fired), kBucketStoppingText (it fired during a sleep).
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> dhan_wait_bucket(
    const DhanLimits& limits, Bucket& bucket, std::span<const Limit> table);

// The buckets of `path`'s row, in order; the first failure ends the wait (an option-chain
// request admitted by the chain bucket stays recorded there).
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> dhan_wait_path_slot(
    const DhanLimits& limits, std::string path);

// The order queue for one mutation: the token, the modification limit, the three order windows
// and the per-second slot, then the admission recorded. Errors: kQueueStoppedText,
// kModificationLimitText, kQueueSleepStoppedText, kSlotCancelledText, kFrontDoorStoppingText.
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> dhan_admit_order(
    const DhanLimits& limits, std::optional<std::string> modification_key);

// What the order-gate probe says: nothing installed, not ready, or ready at a book epoch.
struct GateReading {
  bool installed = false;
  std::optional<std::uint64_t> ready;
};

// What the dispatch check expects, fixed at entry.
struct GateExpectation {
  bool had_probe = false;
  std::optional<std::uint64_t> generation;
};

// Entry check: kGateNotReadyText when a probe says not ready; else the expectation (the caller's
// `expected_gate` when given, the probe's epoch otherwise).
[[nodiscard]] std::expected<GateExpectation, std::string> dhan_gate_entry(
    const GateReading& now, std::optional<std::uint64_t> expected_gate);

// Dispatch check: passes when no probe is installed now, or when the expectation and the probe
// both say ready at the same epoch; else kGateChangedText.
[[nodiscard]] std::expected<void, std::string> dhan_gate_dispatch(
    const GateExpectation& expectation, const GateReading& now);

// Whether `text` is one of the order gate's two refusals (kGateNotReadyText, kGateChangedText):
// the order was certainly not sent.
[[nodiscard]] bool dhan_gate_refused_unsent(std::string_view text);

}  // namespace dhan_backend::limits
