#include "broker-core/src/limiter/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace broker_core::limiter {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<RateLimiter::TimePoint, ShutDown>;

// Grants and their instants, as the callers saw them.
struct Results {
  std::mutex mu;
  std::vector<std::pair<int, Outcome>> seen;
  void add(int who, Outcome o) {
    std::lock_guard lk(mu);
    seen.emplace_back(who, o);
  }
  std::vector<std::pair<int, Outcome>> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

std::vector<rt::JoinHandle<void>> start_callers(rt::Runtime& runtime, const RateLimiter& limiter,
                                                Results& results, int first, int count) {
  std::vector<rt::JoinHandle<void>> handles;
  for (int i = first; i < first + count; ++i) {
    handles.push_back(rt::spawn(runtime.executor(), [limiter, &results, i]() -> rt::Task<void> {
      results.add(i, co_await acquire_rate_slot(limiter));
    }));
  }
  return handles;
}

rt::Task<void> join_all(std::vector<rt::JoinHandle<void>> handles) {
  for (auto& h : handles) (void)co_await h.join();
}

TEST(RateLimiter, TenAtOnceThenTheEleventhAfterTheFirstsWindow) {
  rt::Runtime runtime(2);
  RateLimiter limiter{rt::CancellationToken()};
  const auto outcomes = runtime.block_on([&]() -> rt::Task<std::vector<Outcome>> {
    std::vector<Outcome> out;
    for (int i = 0; i < 11; ++i) out.push_back(co_await acquire_rate_slot(limiter));
    co_return out;
  }());
  ASSERT_EQ(outcomes.size(), 11u);
  for (const auto& o : outcomes) ASSERT_TRUE(o.has_value());
  EXPECT_LT(*outcomes[9] - *outcomes[0], 200ms);  // the first ten did not wait
  EXPECT_GE(*outcomes[10] - *outcomes[0], 1s);    // not earlier than the first's window
  EXPECT_LT(*outcomes[10] - *outcomes[0], 1s + 300ms);
  // The log holds the eleventh grant and those of the ten that are still under a second old.
  const auto log = limiter.granted();
  ASSERT_FALSE(log.empty());
  ASSERT_LE(log.size(), 10u);
  EXPECT_EQ(log.back(), *outcomes[10]);
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i], *outcomes[11 - log.size() + i]);
    EXPECT_LT(*outcomes[10] - log[i], 1s);
  }
}

TEST(RateLimiter, AfterAQuietSecondTenAreImmediateAgain) {
  rt::Runtime runtime(2);
  RateLimiter limiter{rt::CancellationToken()};
  runtime.block_on([&]() -> rt::Task<void> {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE((co_await acquire_rate_slot(limiter)).has_value());
    co_await rt::sleep(1s + 20ms);
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE((co_await acquire_rate_slot(limiter)).has_value());
    EXPECT_LT(Clock::now() - start, 200ms);
  }());
  EXPECT_EQ(limiter.granted().size(), 10u);  // the old grants have left the log
}

TEST(RateLimiter, TwentyCallersAreServedInArrivalOrder) {
  // One thread, so the callers reach the limiter in the order they were spawned.
  rt::Runtime runtime(1);
  RateLimiter limiter{rt::CancellationToken()};
  Results results;
  auto handles = start_callers(runtime, limiter, results, 0, 20);
  runtime.block_on(join_all(std::move(handles)));
  auto seen = results.get();
  ASSERT_EQ(seen.size(), 20u);
  std::sort(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(seen[i].second.has_value()) << i;
    if (i > 0) {
      EXPECT_GT(*seen[i].second, *seen[i - 1].second) << "caller " << i << " overtook";
    }
    if (i >= 10) {
      EXPECT_GE(*seen[i].second - *seen[i - 10].second, 1s) << i;
    }
  }
  EXPECT_LT(*seen[9].second - *seen[0].second, 200ms);
}

TEST(RateLimiter, CancellingTheTokenEndsEveryWaitAndRecordsNothing) {
  rt::Runtime runtime(2);
  rt::CancellationToken token;
  RateLimiter limiter{token};
  Results results;
  auto first = start_callers(runtime, limiter, results, 0, 10);
  runtime.block_on(join_all(std::move(first)));
  const auto granted = limiter.granted();
  ASSERT_EQ(granted.size(), 10u);

  auto waiting = start_callers(runtime, limiter, results, 10, 5);
  std::this_thread::sleep_for(100ms);  // one sleeps in the window, four queue for the lock
  EXPECT_EQ(results.get().size(), 10u);
  const auto cancelled_at = Clock::now();
  token.cancel();
  runtime.block_on(join_all(std::move(waiting)));
  EXPECT_LT(Clock::now() - cancelled_at, 300ms);  // at once, not at the end of the window

  auto seen = results.get();
  ASSERT_EQ(seen.size(), 15u);
  for (const auto& [who, outcome] : seen) {
    if (who < 10) {
      EXPECT_TRUE(outcome.has_value()) << who;
    } else {
      EXPECT_EQ(outcome, std::unexpected(ShutDown{})) << who;
    }
  }
  EXPECT_EQ(limiter.granted(), granted);

  // After cancellation every acquisition fails at once, even with free slots.
  RateLimiter fresh{token};
  const auto start = Clock::now();
  EXPECT_EQ(runtime.block_on(acquire_rate_slot(fresh)), std::unexpected(ShutDown{}));
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_TRUE(fresh.granted().empty());
}

TEST(RateLimiter, WaitAloneChecksTheTokenWhenASlotIsFree) {
  rt::Runtime runtime(2);
  rt::CancellationToken token;
  token.cancel();
  RateLimiter limiter{token};
  EXPECT_EQ(runtime.block_on(wait_rate_slot(limiter)), std::unexpected(ShutDown{}));
  EXPECT_TRUE(limiter.granted().empty());
}

TEST(RateLimiter, AnAbortedCallerReleasesTheQueue) {
  rt::Runtime runtime(2);
  RateLimiter limiter{rt::CancellationToken()};
  Results results;
  runtime.block_on(join_all(start_callers(runtime, limiter, results, 0, 10)));
  const auto ten = limiter.granted();
  auto sleeper = start_callers(runtime, limiter, results, 10, 1);
  std::this_thread::sleep_for(50ms);  // caller 10 now sleeps with the queue lock held
  auto next = start_callers(runtime, limiter, results, 11, 1);
  std::this_thread::sleep_for(50ms);
  sleeper[0].abort();
  runtime.block_on(join_all(std::move(next)));
  auto seen = results.get();
  ASSERT_EQ(seen.size(), 11u);  // the aborted caller reported nothing
  EXPECT_EQ(seen.back().first, 11);
  ASSERT_TRUE(seen.back().second.has_value());
  // Only caller 11 was recorded after the ten (some of which have aged out of the log).
  const auto log = limiter.granted();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), *seen.back().second);
  for (std::size_t i = 0; i + 1 < log.size(); ++i) {
    EXPECT_NE(std::find(ten.begin(), ten.end(), log[i]), ten.end());
  }
  EXPECT_GE(log.back() - ten.front(), 1s);
  EXPECT_TRUE(sleeper[0].is_finished());
}

}  // namespace
}  // namespace broker_core::limiter
