#include "broker-core/src/limiter/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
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

// The limiter on a manual clock: time moves only when a test says so.
struct Timed {
  std::shared_ptr<rt::ManualMonotonicClock> clock = std::make_shared<rt::ManualMonotonicClock>();
  const RateLimiter::TimePoint t0 = clock->now();
  // Blocks until a caller sleeps for the window (it holds the queue then).
  void wait_for_sleeper() const { ASSERT_TRUE(clock->wait_for_sleepers(1, 5s)); }
};

// Joins the callers, failing instead of hanging when one never finishes.
void join_within(rt::Runtime& runtime, std::vector<rt::JoinHandle<void>> handles) {
  EXPECT_TRUE(runtime.block_on(rt::timeout(5s, join_all(std::move(handles)))).has_value())
      << "a caller is still waiting";
}

TEST(RateLimiter, TenAtOnceThenTheEleventhAfterTheFirstsWindow) {
  rt::Runtime runtime(2);
  Timed time;
  RateLimiter limiter{rt::CancellationToken(), time.clock};
  std::vector<Outcome> outcomes;
  auto caller = rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
    for (int i = 0; i < 11; ++i) outcomes.push_back(co_await acquire_rate_slot(limiter));
  });
  time.wait_for_sleeper();  // the eleventh, for the first's window
  time.clock->advance(999ms);
  time.clock->advance(1ms);
  std::vector<rt::JoinHandle<void>> handles;
  handles.push_back(std::move(caller));
  join_within(runtime, std::move(handles));
  ASSERT_EQ(outcomes.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(outcomes[i], time.t0) << i;  // the first ten did not wait
  EXPECT_EQ(outcomes[10], time.t0 + 1s);  // not a moment before the first's window ended
  // The ten are a whole window old by then and have left the log.
  EXPECT_EQ(limiter.granted(), std::vector<RateLimiter::TimePoint>{time.t0 + 1s});
}

TEST(RateLimiter, AfterAQuietSecondTenAreImmediateAgain) {
  rt::Runtime runtime(2);
  Timed time;
  RateLimiter limiter{rt::CancellationToken(), time.clock};
  auto ten = [&]() -> rt::Task<std::vector<Outcome>> {
    std::vector<Outcome> out;
    for (int i = 0; i < 10; ++i) out.push_back(co_await acquire_rate_slot(limiter));
    co_return out;
  };
  const auto first = runtime.block_on(rt::timeout(5s, ten()));
  ASSERT_TRUE(first.has_value());
  time.clock->advance(1s);
  // The clock stands still from here: a caller that waited would never finish.
  const auto second = runtime.block_on(rt::timeout(5s, ten()));
  ASSERT_TRUE(second.has_value()) << "a caller waited";
  for (const auto& o : *second) EXPECT_EQ(o, time.t0 + 1s);
  EXPECT_EQ(limiter.granted(), std::vector<RateLimiter::TimePoint>(10, time.t0 + 1s));
}

TEST(RateLimiter, TwentyCallersAreServedInArrivalOrder) {
  // One thread, so the callers reach the limiter in the order they were spawned.
  rt::Runtime runtime(1);
  Timed time;
  RateLimiter limiter{rt::CancellationToken(), time.clock};
  Results results;
  auto handles = start_callers(runtime, limiter, results, 0, 20);
  time.wait_for_sleeper();  // caller 10, at the head of the queue
  time.clock->advance(1s);
  join_within(runtime, std::move(handles));
  // Results are added as the grants come, so their order is the order of service.
  const auto seen = results.get();
  ASSERT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(seen[i].first, i) << "a caller overtook";
    EXPECT_EQ(seen[i].second, i < 10 ? time.t0 : time.t0 + 1s) << i;
  }
}

TEST(RateLimiter, CancellingTheTokenEndsEveryWaitAndRecordsNothing) {
  rt::Runtime runtime(2);
  Timed time;
  rt::CancellationToken token;
  RateLimiter limiter{token, time.clock};
  Results results;
  join_within(runtime, start_callers(runtime, limiter, results, 0, 10));
  const auto granted = limiter.granted();
  ASSERT_EQ(granted.size(), 10u);

  auto waiting = start_callers(runtime, limiter, results, 10, 5);
  time.wait_for_sleeper();  // one sleeps in the window, the others queue for the lock
  EXPECT_EQ(results.get().size(), 10u);
  token.cancel();
  // The clock never moves: the waits end through the token alone.
  join_within(runtime, std::move(waiting));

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
  Timed time;
  RateLimiter limiter{rt::CancellationToken(), time.clock};
  Results results;
  join_within(runtime, start_callers(runtime, limiter, results, 0, 10));
  const auto ten = limiter.granted();
  auto sleeper = start_callers(runtime, limiter, results, 10, 1);
  time.wait_for_sleeper();  // caller 10 now sleeps with the queue lock held
  auto next = start_callers(runtime, limiter, results, 11, 1);
  sleeper[0].abort();
  const auto until = Clock::now() + 5s;
  while (!sleeper[0].is_finished() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(sleeper[0].is_finished());
  // Caller 11 gets the queue, then its slot once the window has passed.
  ASSERT_TRUE(time.clock->wait_for_sleepers(1, 5s));
  time.clock->advance(1s);
  join_within(runtime, std::move(next));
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
  EXPECT_EQ(log.back(), time.t0 + 1s);
  EXPECT_TRUE(sleeper[0].is_finished());
}

}  // namespace
}  // namespace broker_core::limiter
