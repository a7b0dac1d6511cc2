// fyers_backend::limits: Fyers' request limits, kept by the back end itself so that Fyers never
// has to refuse a request for its rate.
//
// Every REST request waits in one of two buckets before it is built: the data bucket for the five
// market-data paths, the general bucket for everything else, order mutations included. A bucket
// admits a request only when every window of its table still has room; otherwise the request
// sleeps until the oldest admissions that block it have left their window. An admission counts
// from the moment it is admitted, whatever then happens to the request, and is forgotten after a
// day.
//
// Each bucket is an arrival-order asynchronous mutex held by the request being served, through
// its sleeps, so requests are admitted in the order they came and a sleeper never blocks a
// runtime thread. Time is the limits' `MonotonicClock` (steady time; tests drive a manual one).
// Order mutations then wait for broker core's order slot on `order_limiter` (the front door's).
//
// Thread safety: `FyersLimits` is shared by every request of a back-end run; any task may wait in
// either bucket at any time. The two buckets never wait for each other.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::limits {

// One window of a table: at most `maximum` admissions within `window`.
struct LimitRow {
  std::chrono::seconds window;
  std::size_t maximum;
};

inline constexpr std::array<LimitRow, 3> kFyersDataLimits{{
    {std::chrono::seconds(1), 5},
    {std::chrono::seconds(60), 50},
    {std::chrono::seconds(86400), 5000},
}};
inline constexpr std::array<LimitRow, 3> kFyersGeneralLimits{{
    {std::chrono::seconds(1), 10},
    {std::chrono::seconds(60), 200},
    {std::chrono::seconds(86400), 100000},
}};

// Admissions older than this (in whole seconds) are forgotten.
inline constexpr std::chrono::seconds kFyersAdmissionMemory{86400};

// True for the five market-data paths, matched against the whole path: "/depth", "/quotes",
// "/history", "/symbol-token", "/options-chain-v3".
[[nodiscard]] bool fyers_is_data_path(std::string_view path);

class FyersLimits;

// The admission instants of one bucket, oldest first. The queue belongs to whoever holds `turn`;
// `mu` only lets readers (tests, diagnostics) copy it meanwhile.
class RequestBucket {
 public:
  RequestBucket() = default;
  RequestBucket(const RequestBucket&) = delete;
  RequestBucket& operator=(const RequestBucket&) = delete;

  // The instants still remembered, oldest first.
  [[nodiscard]] std::vector<foundation::runtime::TimePoint> admissions() const;

 private:
  friend foundation::runtime::Task<std::expected<void, std::string>> fyers_wait_request_slot(
      std::shared_ptr<FyersLimits> limits, RequestBucket& bucket, std::span<const LimitRow> table);

  foundation::runtime::AsyncMutex turn;
  mutable std::mutex mu;
  std::deque<foundation::runtime::TimePoint> queue;
};

class FyersLimits {
 public:
  // Empty buckets. `order_limiter` is the front door's (its token is the front door's); `stop` is
  // the back end's own token, which ends bucket waits.
  FyersLimits(broker_core::limiter::RateLimiter order_limiter,
              foundation::runtime::CancellationToken stop,
              std::shared_ptr<const foundation::runtime::MonotonicClock> clock =
                  foundation::runtime::steady_monotonic_clock());
  FyersLimits(const FyersLimits&) = delete;
  FyersLimits& operator=(const FyersLimits&) = delete;

  broker_core::limiter::RateLimiter order_limiter;
  foundation::runtime::CancellationToken stop;
  std::shared_ptr<const foundation::runtime::MonotonicClock> clock;
  RequestBucket general;
  RequestBucket data;
};

// Waits for room in `bucket` under `table` and records the admission. Errors: "Fyers request
// cancelled before dispatch" when the stop token has fired by the time the request gets its turn
// or between two checks; "Fyers queued request cancelled" when it fires while the request sleeps.
// Never refuses a request for being over a limit.
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> fyers_wait_request_slot(
    std::shared_ptr<FyersLimits> limits, RequestBucket& bucket, std::span<const LimitRow> table);

// The wait for a request to `path`: the data bucket and table for a data path, else the general
// ones. Errors as fyers_wait_request_slot.
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> fyers_acquire_rate_limit(
    std::shared_ptr<FyersLimits> limits, std::string path);

}  // namespace fyers_backend::limits
