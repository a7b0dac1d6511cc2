// The order placement gate: the daily budget, the 60-second window, the per-second limiter, and
// its waits ending on shutdown or a new login.
#include "zerodha-backend/src/kite/limits.h"

#include "zerodha-backend/tests/kite/kite_test_support.h"

#include <atomic>
#include <thread>
#include <vector>

namespace zerodha_backend::kite {
namespace {

using namespace std::chrono_literals;
namespace rt = foundation::runtime;
using kite_testing::eventually;
namespace ftime = foundation::time;

// A per-second stage the test opens and closes.
struct Gate {
  // Guards the open flag, which the test changes from its own thread while the stage reads it on
  // the runtime. The pass count is atomic and needs no lock.
  std::mutex mu;
  bool open = true;
  rt::Notify changed;
  std::atomic<int> passed{0};

  // The returned stage keeps a pointer to this gate, so the gate must outlive the limits that hold
  // the stage. The users below declare the gate first, which destroys it last.
  OrderPlacementLimits::PerSecondGate stage() {
    return [this]() -> rt::Task<bool> {
      for (;;) {
        // The epoch is read before the flag. If the gate opens between the check and the wait, the
        // epoch has moved on and the wait returns at once; read afterwards, that wake-up would be
        // lost.
        const auto seen = changed.epoch();
        {
          std::lock_guard lk(mu);
          if (open) break;
        }
        // An ended wait leaves by an exception, so it is not counted as a pass.
        if (!co_await changed.wait(seen)) {
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
      }
      ++passed;
      co_return true;
    };
  }
  // Waiters are woken after the lock is released and check the flag again themselves, so waking
  // them when the gate closes does no harm.
  void set_open(bool o) {
    {
      std::lock_guard lk(mu);
      open = o;
    }
    changed.notify_all();
  }
};

struct PlacementTest : ::testing::Test {
  PlacementTest() {
    OrderPlacementLimits::Options o;
    o.clock = clock;
    o.wall = wall;
    o.per_second = gate.stage();
    // Built in the constructor body, when the clocks and the gate it takes already exist.
    limits.emplace(broker_core::limiter::RateLimiter(rt::CancellationToken()), o);
  }

  // One call of the gate, awaited.
  std::expected<void, ApiError> acquire(bool counted) {
    // Each call subscribes anew, so a login announced earlier does not look like a new one to it.
    auto session = watch.first.subscribe();
    return runtime.block_on(acquire_order_placement_slot(*limits, counted, token, session));
  }
  // One call of the gate on the runtime; `done` is set with its result.
  rt::JoinHandle<void> start(bool counted, std::optional<std::expected<void, ApiError>>& done,
                             std::atomic<bool>& finished) {
    return rt::spawn(runtime.executor(), [this, counted, &done, &finished]() -> rt::Task<void> {
      auto session = watch.first.subscribe();
      // The result is stored before the atomic flag is set, so a test that has seen the flag may
      // read the result without a lock.
      done = co_await acquire_order_placement_slot(*limits, counted, token, session);
      finished = true;
    });
  }

  std::shared_ptr<ManualMonotonicClock> clock = std::make_shared<ManualMonotonicClock>();
  // 2026-01-05 10:00:00 UTC: 15:30 in India.
  std::shared_ptr<rt::ManualClock> wall = std::make_shared<rt::ManualClock>(
      rt::SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 10h));
  Gate gate;
  rt::CancellationToken token;
  std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> watch =
      rt::watch::channel<std::uint64_t>(0);
  std::optional<OrderPlacementLimits> limits;
  // Declared last and so destroyed first, before the gate and the limits that its tasks use.
  rt::Runtime runtime{2};
};

const ApiError kBudgetReached = ApiError::input(std::string(kDailyBudgetReached));

TEST_F(PlacementTest, TheFiveThousandthPlacementPassesAndTheNextIsRefused) {
  PlacementBudget b;
  // The count belongs to this day. With another date the gate would start a new day at zero, and
  // the 4999 would be lost.
  b.day = ftime::ist_date(wall->now());
  b.day_count = 4999;
  limits->set_budget(b);
  EXPECT_TRUE(acquire(true).has_value());
  EXPECT_EQ(limits->budget().day_count, 5000u);
  EXPECT_EQ(acquire(true), (std::expected<void, ApiError>(std::unexpected(kBudgetReached))));
  EXPECT_EQ(limits->budget().day_count, 5000u);
  EXPECT_EQ(limits->budget().recent.size(), 1u);  // the refusal recorded nothing
  EXPECT_TRUE(acquire(false).has_value());        // modifications and cancellations still pass
  // Two passes: the 5000th placement and the uncounted call. The refused placement was turned away
  // before it reached the per-second stage.
  EXPECT_EQ(gate.passed, 2);
}

TEST_F(PlacementTest, TheIndianDayStartsAtSixThirtyUtc) {
  // India is 5 h 30 min ahead of UTC, so 18:29:59 UTC is 23:59:59 there, the last second of 5
  // January, and the full budget still refuses.
  wall->set(
      rt::SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 18h + 29min + 59s));
  PlacementBudget b;
  b.day = ftime::ist_date(wall->now());
  b.day_count = 5000;
  limits->set_budget(b);
  EXPECT_FALSE(acquire(true).has_value());
  wall->advance(1s);  // 18:30:00 UTC is midnight in India
  EXPECT_TRUE(acquire(true).has_value());
  // The count reads 1 and not 5001: the new date cleared the old total before this placement was
  // added.
  EXPECT_EQ(limits->budget().day_count, 1u);
  EXPECT_EQ(limits->budget().day, (ftime::Date{2026, 1, 6}));
}

TEST_F(PlacementTest, TheFourHundredAndFirstPlacementWaitsForTheWindow) {
  const TimePoint t0 = clock->now();
  PlacementBudget b;
  b.day = ftime::ist_date(wall->now());
  // The stamps run from t0 to t0 + 39.9 s. At t0 + 50 s all 400 are less than 60 s old, so the
  // window is full and its first place opens 10 s later.
  for (int i = 0; i < 400; ++i) b.recent.push_back(t0 + i * 100ms);  // 400 within 40 s
  b.day_count = 400;
  limits->set_budget(b);
  clock->advance(50s);

  std::optional<std::expected<void, ApiError>> counted_result;
  std::atomic<bool> counted_done{false};
  kite_testing::ScopedTask counted(runtime, start(true, counted_result, counted_done));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  // An uncounted call at that moment does not wait for the window.
  EXPECT_TRUE(acquire(false).has_value());
  EXPECT_FALSE(counted_done);

  clock->set(t0 + 60s - 1ns);
  // A real pause gives a wrongly released call time to finish. One nanosecond before the limit the
  // oldest stamp still counts.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(counted_done);
  clock->set(t0 + 60s);  // the oldest is 60 s old
  ASSERT_TRUE(eventually([&] { return counted_done.load(); }));
  EXPECT_TRUE(counted_result->has_value());
  EXPECT_EQ(limits->budget().day_count, 401u);
  // The oldest stamp left as the new one came in, so 400 remain. The new stamp is the time of
  // passing, t0 + 60 s, not the time of the call, t0 + 50 s.
  EXPECT_EQ(limits->budget().recent.size(), 400u);
  EXPECT_EQ(limits->budget().recent.back(), t0 + 60s);
}

// Crosses both places where a placement can wait with both events that end a wait. A wait ended
// this way must leave the budget as it was, since no order follows.
TEST(PlacementWaits, EndAtOnceOnShutdownOrANewLoginWithNothingCounted) {
  enum class Stage { Window, PerSecond };
  enum class Cause { Shutdown, NewLogin };
  struct Case {
    const char* name;
    Stage stage;
    Cause cause;
  };
  const Case cases[] = {
      {"shutdown while the window is full", Stage::Window, Cause::Shutdown},
      {"a new login while the window is full", Stage::Window, Cause::NewLogin},
      {"shutdown while waiting for the per-second slot", Stage::PerSecond, Cause::Shutdown},
      {"a new login while waiting for the per-second slot", Stage::PerSecond, Cause::NewLogin},
  };
  rt::Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualMonotonicClock>();
    auto wall = std::make_shared<rt::ManualClock>(
        rt::SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 10h));
    Gate gate;
    OrderPlacementLimits::Options o;
    o.clock = clock;
    o.wall = wall;
    o.per_second = gate.stage();
    OrderPlacementLimits limits(broker_core::limiter::RateLimiter(rt::CancellationToken()), o);
    PlacementBudget b;
    b.day = ftime::ist_date(wall->now());
    if (c.stage == Stage::Window) {
      // All 400 stamps are equal and the clock is not moved, so the window stays full and an event
      // from the table has to end the wait.
      for (int i = 0; i < 400; ++i) b.recent.push_back(clock->now());
      b.day_count = 400;
    } else {
      gate.set_open(false);
    }
    limits.set_budget(b);
    rt::CancellationToken token;
    auto channel = rt::watch::channel<std::uint64_t>(0);
    auto& sender = channel.first;
    auto& session = channel.second;
    std::optional<std::expected<void, ApiError>> result;
    std::atomic<bool> done{false};
    kite_testing::ScopedTask call(runtime, rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
                                    result = co_await acquire_order_placement_slot(limits, true,
                                                                                   token, session);
                                    done = true;
                                  }));
    // A window wait shows up as a sleeper on the manual clock. The closed gate does not use that
    // clock, so the other stage gets a short real pause instead.
    if (c.stage == Stage::Window) {
      ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    } else {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(done);
    if (c.cause == Cause::Shutdown) {
      token.cancel();
    } else {
      sender.send(1);
    }
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(*result, (std::expected<void, ApiError>(std::unexpected(ApiError::unauthorized()))));
    // For the per-second stage this shows that a placement is not left counted when its wait for a
    // slot is given up: the count stays at 0.
    EXPECT_EQ(limits.budget().day_count, b.day_count);
    EXPECT_EQ(limits.budget().recent.size(), b.recent.size());
    EXPECT_EQ(gate.passed, 0);
    // The abandoned call let go of the budget: the next one gets through at once.
    gate.set_open(true);
    // The old token may be cancelled and the old receiver may have a login pending, so the next
    // call gets new ones. It is uncounted, so a full window does not hold it back.
    rt::CancellationToken fresh;
    auto unchanged = sender.subscribe();
    auto next = runtime.block_on(acquire_order_placement_slot(limits, false, fresh, unchanged));
    EXPECT_TRUE(next.has_value());
  }
}

TEST(PlacementLimiter, TheEleventhMutationInASecondWaitsForTheFirstToAge) {
  rt::Runtime runtime(2);
  // The order limiter runs on a clock of the test's: its grants say when each call passed.
  auto clock = std::make_shared<ManualMonotonicClock>();
  const TimePoint t0 = clock->now();
  // No per-second stage is given here, so the rate limiter itself sets the pace, on the test's
  // clock.
  OrderPlacementLimits limits{broker_core::limiter::RateLimiter{rt::CancellationToken(), clock}};
  rt::CancellationToken token;
  auto watch = rt::watch::channel<std::uint64_t>(0);
  // The first ten do not wait.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(runtime.block_on(acquire_order_placement_slot(limits, false, token, watch.second)));
  }
  // All ten grants carry t0, so the limiter lets ten through within one second before anyone has
  // to wait.
  EXPECT_EQ(limits.limiter().granted(), std::vector<TimePoint>(10, t0));
  std::atomic<bool> done{false};
  // The coroutine reads its captures from this lambda object, so the lambda has a name and stays
  // alive until the task is joined.
  const auto call = [&]() -> rt::Task<void> {
    auto r = co_await acquire_order_placement_slot(limits, false, token, watch.second);
    EXPECT_TRUE(r.has_value());
    done = true;
  };
  auto eleventh = rt::spawn(runtime.executor(), call());
  // Moving the clock before the eleventh call sleeps on it would let that call start at a later
  // time and spoil the check just before the limit.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  clock->set(t0 + 1s - 1ns);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  clock->set(t0 + 1s);  // the first is a second old
  ASSERT_TRUE(runtime.block_on(eleventh.join()));
  EXPECT_TRUE(done);
  // The grant is stamped exactly one second after the first, the earliest moment at which fewer
  // than ten grants lie within the last second.
  EXPECT_EQ(limits.limiter().granted().back(), t0 + 1s);
}

TEST(PlacementLimiter, ShutdownOfTheOrderLimiterEndsTheWait) {
  rt::Runtime runtime(2);
  rt::CancellationToken frontdoor;
  OrderPlacementLimits limits(broker_core::limiter::RateLimiter{frontdoor});
  rt::CancellationToken token;
  auto watch = rt::watch::channel<std::uint64_t>(0);
  // Cancels the limiter's own token and leaves the caller's alone, so the Unauthorized below can
  // come from the limiter alone. The call asked to be counted, yet the count stays at 0.
  frontdoor.cancel();
  auto r = runtime.block_on(acquire_order_placement_slot(limits, true, token, watch.second));
  EXPECT_EQ(r, (std::expected<void, ApiError>(std::unexpected(ApiError::unauthorized()))));
  EXPECT_EQ(limits.budget().day_count, 0u);
}

}  // namespace
}  // namespace zerodha_backend::kite
