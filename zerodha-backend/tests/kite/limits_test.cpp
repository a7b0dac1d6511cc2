// Request pacing per kind, under a hand-driven clock.
#include "zerodha-backend/src/kite/limits.h"

#include "zerodha-backend/tests/kite/kite_test_support.h"

#include <atomic>
#include <vector>

namespace zerodha_backend::kite {
namespace {

using namespace std::chrono_literals;
using kite_testing::eventually;
namespace rt = foundation::runtime;

// Classes go by path prefix. "/quotes" and a query after "/quote" still count as Quote, "/quot"
// does not, and the historical prefix includes its closing slash, so "/instruments/historical"
// alone is General.
TEST(KiteRateClass, OfPaths) {
  struct Case {
    std::string_view path;
    KiteRateClass kind;
  };
  const Case cases[] = {
      {"/quote", KiteRateClass::Quote},
      {"/quotes", KiteRateClass::Quote},
      {"/quote?i=NSE%3AINFY&i=NFO%3ANIFTY", KiteRateClass::Quote},
      {"/quot", KiteRateClass::General},
      {"/instruments/historical", KiteRateClass::General},
      {"/instruments/historical/", KiteRateClass::Historical},
      {"/instruments/historical/256265/minute?from=2024-01-01+09:15:00&to=2024-01-01+15:30:00",
       KiteRateClass::Historical},
      {"/instruments", KiteRateClass::General},
      {"/orders", KiteRateClass::General},
      {"", KiteRateClass::General},
      {"/q", KiteRateClass::General},
  };
  for (const auto& c : cases) EXPECT_EQ(kite_rate_class(c.path), c.kind) << c.path;
}

TEST(KiteRateClass, Spacings) {
  EXPECT_EQ(kite_rate_spacing(KiteRateClass::Quote), 1s);
  // A third of a second rounded up. With 333,333,333 ns, three spacings would come to 999,999,999
  // ns, just short of a second.
  EXPECT_EQ(kite_rate_spacing(KiteRateClass::Historical), 333'333'334ns);
  EXPECT_EQ(kite_rate_spacing(KiteRateClass::General), 100ms);
  // Three candle requests take just over a second, never under.
  EXPECT_GT(3 * kite_rate_spacing(KiteRateClass::Historical), 1s);
}

// Members are destroyed in reverse order, so the runtime goes first, while the pacer and counter
// its tasks use still exist. The clock comes ahead of the pacer, which is built from it.
class PacerTest : public ::testing::Test {
 protected:
  // Starts a wait for a slot of `kind` on the runtime; `granted` counts the slots handed out.
  rt::JoinHandle<void> start_wait(KiteRateClass kind) {
    return rt::spawn(runtime.executor(), [this, kind]() -> rt::Task<void> {
      co_await wait_kite_request_slot(pacer, kind);
      ++granted;
    });
  }

  std::shared_ptr<ManualMonotonicClock> clock = std::make_shared<ManualMonotonicClock>();
  KiteRequestPacer pacer{clock};
  // Atomic because runtime threads raise it while the test thread polls it.
  std::atomic<int> granted{0};
  rt::Runtime runtime{2};
};

TEST_F(PacerTest, FirstRequestOfEachKindStartsAtOnce) {
  const TimePoint t0 = clock->now();
  for (auto kind : {KiteRateClass::Quote, KiteRateClass::Historical, KiteRateClass::General}) {
    runtime.block_on(wait_kite_request_slot(pacer, kind));  // would hang if it had to wait
    // The kinds do not hold each other up: the clock stays at t0, yet each kind is granted at
    // once.
    EXPECT_EQ(pacer.next_start(kind), t0 + kite_rate_spacing(kind));
  }
}

TEST_F(PacerTest, TwoGeneralRequestsAtOneInstantAreHundredMillisecondsApart) {
  const TimePoint t0 = clock->now();
  auto first = start_wait(KiteRateClass::General);
  auto second = start_wait(KiteRateClass::General);
  // Either task may win the slot, so the test waits for one grant and one sleeper without saying
  // which.
  ASSERT_TRUE(eventually([&] { return granted == 1 && clock->sleepers() == 1; }));
  clock->advance(99ms);
  // Real time for a wrongly early grant to show itself; the absence of an event cannot be polled
  // for.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(granted, 1);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return granted == 2; }));
  EXPECT_EQ(pacer.next_start(KiteRateClass::General), t0 + 200ms);
}

TEST_F(PacerTest, FourCandleRequestsStartOneSpacingApart) {
  const TimePoint t0 = clock->now();
  const auto spacing = kite_rate_spacing(KiteRateClass::Historical);
  std::vector<rt::JoinHandle<void>> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(start_wait(KiteRateClass::Historical));
  for (int k = 1; k <= 4; ++k) {
    // Exactly one more slot per spacing: the k-th start is at t0 + (k-1) spacings.
    ASSERT_TRUE(eventually([&] { return granted == k && clock->sleepers() == std::size_t(4 - k); }))
        << "after " << k << " slots";
    // The k-th grant happens at t0 + (k-1) spacings, so the next start is one further: with k = 2
    // it is t0 + 666,666,668 ns.
    EXPECT_EQ(pacer.next_start(KiteRateClass::Historical), t0 + k * spacing);
    if (k < 4) {
      // Stops one nanosecond short to prove that the slot is not granted early, then the last step
      // releases it.
      clock->advance(spacing - 1ns);
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(granted, k) << "a slot was granted early";
      clock->advance(1ns);
    }
  }
  // The fourth start is 1,000,000,002 ns after the first.
  EXPECT_EQ(clock->now() - t0, 1'000'000'002ns);
}

TEST_F(PacerTest, QuoteWaitsForItsSpacingWhileGeneralIsNotDelayed) {
  runtime.block_on(wait_kite_request_slot(pacer, KiteRateClass::Quote));
  clock->advance(400ms);
  auto quote = start_wait(KiteRateClass::Quote);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  // Would hang if the kinds shared a pace, since the clock stands still here.
  runtime.block_on(wait_kite_request_slot(pacer, KiteRateClass::General));  // not delayed
  EXPECT_EQ(granted, 0);
  // 400 + 599 = 999 ms since the first quote; the last millisecond completes the second.
  clock->advance(599ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(granted, 0);
  clock->advance(1ms);
  EXPECT_TRUE(eventually([&] { return granted == 1; }));
}

TEST_F(PacerTest, ADroppedWaitTakesNoSlot) {
  const TimePoint t0 = clock->now();
  runtime.block_on(wait_kite_request_slot(pacer, KiteRateClass::General));
  auto dropped = start_wait(KiteRateClass::General);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  dropped.abort();
  ASSERT_TRUE(eventually([&] { return dropped.is_finished(); }));
  // A waiter that reserved its slot up front would have left t0 + 200ms here.
  EXPECT_EQ(pacer.next_start(KiteRateClass::General), t0 + 100ms);
  clock->advance(100ms);
  // Paced from the last granted slot, not from the abandoned one: free at once.
  runtime.block_on(wait_kite_request_slot(pacer, KiteRateClass::General));
  EXPECT_EQ(pacer.next_start(KiteRateClass::General), t0 + 200ms);
  // The aborted task did not get past its wait, and the two direct waits do not touch the counter.
  EXPECT_EQ(granted, 0);
}

}  // namespace
}  // namespace zerodha_backend::kite
