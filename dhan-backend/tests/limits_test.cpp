// The rate-limit buckets and the order queue on a manual monotonic clock, without waiting.
#include "dhan-backend/src/limits/limits.h"

#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace dhan_backend::tests {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;
using limits::DhanLimits;

// The two tokens stop different things: front_ goes to the rate limiter and stop_ to the limits
// themselves, so a test can tell by the text which one ended a wait. Members are built in the
// order they are declared, so the clock and the tokens must stay above limits_, which is made from
// them.
class DhanLimitsTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::ManualMonotonicClock> clock_ = std::make_shared<rt::ManualMonotonicClock>();
  rt::CancellationToken front_;
  rt::CancellationToken stop_;
  DhanLimits limits_{broker_core::limiter::RateLimiter(front_, clock_), stop_, clock_};
  rt::Runtime runtime_{2};

  // Blocks the test's thread until the wait ends. Use it where a slot is free or a refusal is due:
  // a wait that sleeps would hang here, as nobody is left to move the clock.
  std::expected<void, std::string> path_slot(std::string path) {
    return runtime_.block_on(limits::dhan_wait_path_slot(limits_, std::move(path)));
  }
  // Starts a wait that must sleep; yields its handle once it sleeps.
  rt::JoinHandle<std::expected<void, std::string>> sleeping(
      rt::Task<std::expected<void, std::string>> wait) {
    auto handle = rt::spawn(runtime_.executor(), std::move(wait));
    // Up to two seconds of real time for the task to reach its sleep. Advancing the clock earlier
    // would let the wait start from the later time and miss the step.
    EXPECT_TRUE(clock_->wait_for_sleepers(1, 2000ms));
    return handle;
  }
  std::expected<void, std::string> join(rt::JoinHandle<std::expected<void, std::string>>& h) {
    // The outer value() unwraps the join; what is returned is the wait's own result.
    return runtime_.block_on(h.join()).value();
  }
};

TEST_F(DhanLimitsTest, PathsChooseTheirBucketsByTheirLeadingBytes) {
  // The near misses fix the prefixes: "/charts" without a further part gets the general 20,
  // "/charts/intraday" gets 5, and "/optionchainx" still counts as an option chain with 1.
  struct Case {
    std::string path;
    std::size_t free;  // admitted at once in one instant
  } cases[] = {{"/fundlimit", 20},      {"/charts", 20},          {"/marketfeed", 20},
               {"/charts/intraday", 5}, {"/marketfeed/quote", 1}, {"/optionchainx", 1}};
  for (const auto& c : cases) {
    // New limits for each path, so that admissions of an earlier case do not use up a bucket.
    DhanLimits fresh(broker_core::limiter::RateLimiter(front_, clock_), stop_, clock_);
    std::size_t admitted = 0;
    for (std::size_t i = 0; i < c.free; ++i) {
      if (runtime_.block_on(limits::dhan_wait_path_slot(fresh, c.path))) ++admitted;
    }
    EXPECT_EQ(admitted, c.free) << c.path;
    auto next = rt::spawn(runtime_.executor(), limits::dhan_wait_path_slot(fresh, c.path));
    EXPECT_TRUE(clock_->wait_for_sleepers(1, 2000ms)) << c.path << " did not wait";
    clock_->advance(3s);
    EXPECT_TRUE(runtime_.block_on(next.join()).value().has_value()) << c.path;
  }
}

TEST_F(DhanLimitsTest, TheTwentyFirstReadWaitsUntilTheFirstIsOneSecondOld) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(path_slot("/fundlimit"));
  auto next = sleeping(limits::dhan_wait_path_slot(limits_, "/fundlimit"));
  clock_->advance(999ms);
  EXPECT_FALSE(clock_->wait_for_sleepers(2, 50ms));
  // The 20 reads were made at 0 ms. 999 + 1 = 1000 ms, so a read exactly one second old no longer
  // counts.
  clock_->advance(1ms);
  EXPECT_TRUE(join(next).has_value());
}

TEST_F(DhanLimitsTest, AnOptionChainReadCountsInTheDataBucketToo) {
  ASSERT_TRUE(path_slot("/optionchain"));
  // One option chain read and four charts make five, the whole data bucket, so the next chart read
  // has to sleep.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(path_slot("/charts/intraday"));
  auto chart = sleeping(limits::dhan_wait_path_slot(limits_, "/charts/historical"));
  clock_->advance(1s);
  EXPECT_TRUE(join(chart).has_value());
}

TEST_F(DhanLimitsTest, ABucketWaitEndsWithTheStopTexts) {
  ASSERT_TRUE(path_slot("/marketfeed/ltp"));
  auto waiting = sleeping(limits::dhan_wait_path_slot(limits_, "/marketfeed/ltp"));
  stop_.cancel();
  EXPECT_EQ(join(waiting).error(), "Dhan is stopping.");
  // A wait begun after the stop has another text than one the stop interrupts, and fails even
  // though the general bucket is empty.
  EXPECT_EQ(path_slot("/fundlimit").error(), "Dhan request cancelled");
  EXPECT_EQ(runtime_.block_on(limits::dhan_admit_order(limits_, std::nullopt)).error(),
            "Dhan backend is stopping");
}

TEST_F(DhanLimitsTest, TheTwentySixthModificationOfAnOrderIsRefused) {
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(runtime_.block_on(limits::dhan_admit_order(limits_, std::string("42"))));
    // Without this step the eleventh call would sleep for the per-second slot and block_on would
    // not return.
    clock_->advance(1s);  // past the per-second slot
  }
  // The limit per order is a refusal, not a wait: the call returns with the clock standing still.
  EXPECT_EQ(runtime_.block_on(limits::dhan_admit_order(limits_, std::string("42"))).error(),
            "Dhan permits at most 25 modifications per order.");
  // Placements and other orders are not held by it.
  EXPECT_TRUE(runtime_.block_on(limits::dhan_admit_order(limits_, std::nullopt)));
  EXPECT_TRUE(runtime_.block_on(limits::dhan_admit_order(limits_, std::string("43"))));
}

TEST_F(DhanLimitsTest, TheEleventhOrderInASecondWaitsForTheSlotAndTheStopEndsIt) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(runtime_.block_on(limits::dhan_admit_order(limits_, std::nullopt)));
  }
  auto waiting = sleeping(limits::dhan_admit_order(limits_, std::nullopt));
  stop_.cancel();
  EXPECT_EQ(join(waiting).error(), "Dhan queued order cancelled");
  // The ten admitted orders remain; the cancelled one left no time behind to hold back later
  // orders.
  EXPECT_EQ(limits_.order_queue.value.order_times.size(), 10u);
}

TEST_F(DhanLimitsTest, TheFrontDoorsStopEndsTheSlotWaitWithItsText) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(runtime_.block_on(limits::dhan_admit_order(limits_, std::nullopt)));
  }
  auto waiting = sleeping(limits::dhan_admit_order(limits_, std::string("9")));
  front_.cancel();
  EXPECT_EQ(join(waiting).error(), "The active broker is stopping. The queued order was not sent.");
  // The modification was not sent, so it must not count towards the 25 allowed for order 9.
  EXPECT_FALSE(limits_.order_queue.value.modification_counts.contains("9"));
}

TEST_F(DhanLimitsTest, The251stOrderInAMinuteWaitsForTheOldestToAgeOut) {
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(runtime_.block_on(limits::dhan_admit_order(limits_, std::nullopt)));
    clock_->advance(100ms);  // the per-second slot allows ten
  }
  // 25 s after the first: the minute window holds 250.
  auto waiting = sleeping(limits::dhan_admit_order(limits_, std::nullopt));
  // 250 steps of 100 ms make 25 s, and 25 + 34 = 59 s, one second before the oldest order leaves
  // the minute window.
  clock_->advance(34s);  // 59 s after the first
  EXPECT_FALSE(clock_->wait_for_sleepers(2, 50ms));
  stop_.cancel();
  // The stop text differs from that of the per-second slot, which shows that the order was held by
  // the minute window.
  EXPECT_EQ(join(waiting).error(), "Dhan is stopping; queued order was not sent.");
  EXPECT_EQ(limits_.order_queue.value.order_times.size(), 250u);
}

TEST_F(DhanLimitsTest, TheGateHoldsPlacementsToTheEpochTheyEnteredWith) {
  using limits::GateReading;
  EXPECT_EQ(limits::dhan_gate_entry(GateReading{true, std::nullopt}, std::nullopt).error(),
            "Dhan feeds or positions are not ready; order was not sent");
  auto entered = limits::dhan_gate_entry(GateReading{true, 7}, std::nullopt).value();
  EXPECT_TRUE(limits::dhan_gate_dispatch(entered, GateReading{true, 7}));
  EXPECT_EQ(limits::dhan_gate_dispatch(entered, GateReading{true, 8}).error(),
            "Dhan feeds or positions changed while queued; order was not sent. Reconcile before "
            "retrying.");
  auto none = limits::dhan_gate_entry(GateReading{}, std::nullopt).value();
  EXPECT_TRUE(limits::dhan_gate_dispatch(none, GateReading{}));
  // Entering without an epoch is held to as well: an epoch that appears while the order is queued
  // refuses it.
  EXPECT_FALSE(limits::dhan_gate_dispatch(none, GateReading{true, 7}));
  // The caller's expected epoch, 6, is what the entry holds, not the 7 just read. Entry accepts
  // the mismatch and dispatch refuses it.
  auto expected = limits::dhan_gate_entry(GateReading{true, 7}, 6).value();
  EXPECT_FALSE(limits::dhan_gate_dispatch(expected, GateReading{true, 7}));
}

}  // namespace
}  // namespace dhan_backend::tests
