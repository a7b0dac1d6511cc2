#include "broker-core/src/limiter/rate_limiter.h"

#include <optional>
#include <variant>

namespace broker_core::limiter {

namespace rt = foundation::runtime;

RateLimiter::RateLimiter(rt::CancellationToken shutdown,
                         std::shared_ptr<const rt::MonotonicClock> clock)
    : s_(std::make_shared<State>(std::move(shutdown), std::move(clock))) {}

std::vector<RateLimiter::TimePoint> RateLimiter::granted() const {
  std::lock_guard lk(s_->mu);
  return {s_->log.begin(), s_->log.end()};
}

const rt::CancellationToken& RateLimiter::shutdown_token() const {
  return s_->token;
}

rt::Task<std::expected<RateLimiter::TimePoint, ShutDown>> wait_rate_slot(RateLimiter limiter) {
  auto s = std::move(limiter.s_);
  auto guard = co_await s->queue.lock();
  for (;;) {
    const auto now = s->clock->now();
    std::optional<RateLimiter::TimePoint> full_until;
    {
      std::lock_guard lk(s->mu);
      // An instant later than now counts as less than a window old.
      while (!s->log.empty() && now - s->log.front() >= kRateWindow) s->log.pop_front();
      if (s->log.size() >= kRateMaxRequests) full_until = s->log.front() + kRateWindow;
    }
    if (full_until) {
      co_await s->clock->sleep_until(*full_until);  // still holding the queue lock
      continue;
    }
    if (s->token.is_cancelled()) co_return std::unexpected(ShutDown{});
    std::lock_guard lk(s->mu);
    s->log.push_back(now);
    co_return now;
  }
}

rt::Task<std::expected<RateLimiter::TimePoint, ShutDown>> acquire_rate_slot(RateLimiter limiter) {
  const rt::CancellationToken token = limiter.shutdown_token();
  if (token.is_cancelled()) co_return std::unexpected(ShutDown{});
  // A slot granted in the same moment as the shutdown comes back from the race (a value wins
  // over the token's nothing); the shutdown still comes first, and that slot stays unused.
  auto outcome = co_await rt::race(token.cancelled(), wait_rate_slot(limiter));
  if (outcome.index() == 0 || token.is_cancelled()) co_return std::unexpected(ShutDown{});
  co_return std::get<1>(std::move(outcome));
}

}  // namespace broker_core::limiter
