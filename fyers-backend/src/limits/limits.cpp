#include "fyers-backend/src/limits/limits.h"

#include <algorithm>

namespace fyers_backend::limits {

namespace rt = foundation::runtime;

bool fyers_is_data_path(std::string_view path) {
  return path == "/depth" || path == "/quotes" || path == "/history" || path == "/symbol-token" ||
         path == "/options-chain-v3";
}

std::vector<rt::TimePoint> RequestBucket::admissions() const {
  std::lock_guard lk(mu);
  return {queue.begin(), queue.end()};
}

FyersLimits::FyersLimits(broker_core::limiter::RateLimiter limiter, rt::CancellationToken token,
                         std::shared_ptr<const rt::MonotonicClock> monotonic)
    : order_limiter(std::move(limiter)), stop(std::move(token)), clock(std::move(monotonic)) {}

namespace {

// Whole seconds from `at` to `now`; an instant after `now` is 0 s old.
std::chrono::seconds age_at(rt::TimePoint now, rt::TimePoint at) {
  if (at >= now) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - at);
}

// The earliest instant at which every row of `table` has room, `now` when it has room now.
rt::TimePoint wake_up_time(const std::deque<rt::TimePoint>& queue, std::span<const LimitRow> table,
                           rt::TimePoint now) {
  rt::TimePoint wake = now;
  for (const auto& row : table) {
    std::size_t count = 0;
    for (auto at : queue) {
      if (age_at(now, at) < row.window) ++count;
    }
    if (count < row.maximum) continue;
    // The admission that has to leave the window for one more to fit: position count - maximum
    // among those within it, oldest first.
    std::size_t skip = count - row.maximum;
    for (auto at : queue) {
      if (age_at(now, at) >= row.window) continue;
      if (skip-- == 0) {
        wake = std::max(wake, at + row.window);
        break;
      }
    }
  }
  return wake;
}

}  // namespace

rt::Task<std::expected<void, std::string>> fyers_wait_request_slot(
    std::shared_ptr<FyersLimits> limits, RequestBucket& bucket, std::span<const LimitRow> table) {
  // Held through the sleeps below: later requests queue behind this one in arrival order.
  auto turn = co_await bucket.turn.lock();
  for (;;) {
    if (limits->stop.is_cancelled()) {
      co_return std::unexpected(std::string("Fyers request cancelled before dispatch"));
    }
    const auto now = limits->clock->now();
    rt::TimePoint wake;
    {
      std::lock_guard lk(bucket.mu);
      while (!bucket.queue.empty() && age_at(now, bucket.queue.front()) >= kFyersAdmissionMemory) {
        bucket.queue.pop_front();
      }
      wake = wake_up_time(bucket.queue, table, now);
      if (wake <= now) {
        bucket.queue.push_back(now);
        co_return std::expected<void, std::string>{};
      }
    }
    auto slept = co_await rt::race(limits->clock->sleep_until(wake), limits->stop.cancelled());
    if (slept.index() == 1) {
      co_return std::unexpected(std::string("Fyers queued request cancelled"));
    }
  }
}

rt::Task<std::expected<void, std::string>> fyers_acquire_rate_limit(
    std::shared_ptr<FyersLimits> limits, std::string path) {
  if (fyers_is_data_path(path)) {
    co_return co_await fyers_wait_request_slot(limits, limits->data, kFyersDataLimits);
  }
  co_return co_await fyers_wait_request_slot(limits, limits->general, kFyersGeneralLimits);
}

}  // namespace fyers_backend::limits
