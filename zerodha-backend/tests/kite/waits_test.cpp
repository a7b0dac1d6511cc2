// The cancellable waits: each member ends on shutdown, on a change of session, on its deadline or
// with its operation's result, and a losing branch leaves no trace.
#include "zerodha-backend/src/broker/waits.h"

#include "zerodha-backend/tests/kite/kite_test_support.h"

#include <atomic>
#include <functional>
#include <numeric>
#include <vector>

namespace zerodha_backend::broker {
namespace {

using namespace std::chrono_literals;
using kite_testing::eventually;

// Fixture for all waits below. Members are destroyed in reverse order, so the runtime, declared
// last, goes first, while the clock, token and watch channel its tasks refer to still exist.
struct WaitsTest : ::testing::Test {
  std::shared_ptr<kite::ManualMonotonicClock> clock =
      std::make_shared<kite::ManualMonotonicClock>();
  rt::CancellationToken token;
  // Stands for the session: first is the sender, second the receiver. It starts at 0, and the
  // tests send a different number to signal a change of session.
  std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> watch =
      rt::watch::channel<std::uint64_t>(0);
  rt::Runtime runtime{2};
};

TEST_F(WaitsTest, RateSlotEndsOnASessionChangeWithoutTakingTheSlot) {
  kite::KiteRequestPacer pacer(clock);
  // Takes the Quote slot first, so the next start lies ahead and the wait under test has to sleep
  // instead of being granted at once.
  runtime.block_on(kite::wait_kite_request_slot(pacer, kite::KiteRateClass::Quote));
  const auto before = pacer.next_start(kite::KiteRateClass::Quote);
  // Holds the index of the variant the wait returns: 0 is shutdown and 1 a session change. No
  // variant index equals -1 here, so -1 means the wait has not ended.
  std::atomic<int> outcome{-1};
  // Declared after the locals its lambda captures by reference, so it is destroyed before them,
  // also when a failed ASSERT leaves the test early.
  kite_testing::ScopedTask wait(runtime, rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
                                  auto r = co_await select_kite_rate_slot(
                                      token, watch.second, pacer, kite::KiteRateClass::Quote);
                                  outcome = static_cast<int>(r.index());
                                }));
  // One sleeper on the manual clock shows that the task has reached its wait. Without this step
  // the change could be sent before there is a wait to interrupt.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  watch.first.send(1);  // a logout
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 1);  // SessionChanged, at once: the slot was a second away
  // The next start is the same as before the wait: the abandoned request reserved nothing, so the
  // next caller is not pushed back by another interval.
  EXPECT_EQ(pacer.next_start(kite::KiteRateClass::Quote), before);
}

TEST_F(WaitsTest, ShutdownAlreadyFiredRacesAFreeSlotFairlyAndALostSlotIsNotTaken) {
  kite::KiteRequestPacer pacer(clock);
  // A cancelled token stays cancelled, so the shutdown branch is ready at the start of all 200
  // rounds.
  token.cancel();
  int shutdowns = 0;
  int grants = 0;
  for (int i = 0; i < 200; ++i) {
    // A grant at time T moves the next start to T + 100ms, exactly where this step lands in the
    // next round. After a shutdown round the slot was not taken and is still free.
    clock->advance(100ms);  // the General slot is free for every round
    const auto before = pacer.next_start(kite::KiteRateClass::General);
    auto r = runtime.block_on(
        select_kite_rate_slot(token, watch.second, pacer, kite::KiteRateClass::General));
    if (std::holds_alternative<Shutdown>(r)) {
      ++shutdowns;
      EXPECT_EQ(pacer.next_start(kite::KiteRateClass::General), before)
          << "a lost race took a slot";
    } else {
      ASSERT_TRUE(std::holds_alternative<SlotGranted>(r));
      ++grants;
      // Reading the pacer right after a grant proves that one interval was booked, counted from
      // the current manual time.
      EXPECT_EQ(pacer.next_start(kite::KiteRateClass::General), clock->now() + 100ms);
    }
  }
  // No branch is preferred: both outcomes occur (each has probability 1/2 per round).
  EXPECT_GT(shutdowns, 0);
  // With fair choices, 200 rounds that all go one way have a chance of about 1 in 2^199, so these
  // two checks do not fail by bad luck.
  EXPECT_GT(grants, 0);
}

TEST_F(WaitsTest, OrderLockGrantsTheGuardOrStopsOnShutdownLeavingTheLockAlone) {
  rt::AsyncMutex lock;
  {
    // The guard lives inside r, so the lock stays held until the inner block destroys r. That is
    // why the release is checked after the block.
    auto r = runtime.block_on(select_order_lock(token, watch.second, lock));
    ASSERT_TRUE(std::holds_alternative<rt::AsyncMutex::Guard>(r));
    EXPECT_TRUE(lock.is_locked());
  }
  EXPECT_FALSE(lock.is_locked());  // released with the outcome

  // Holding the lock by hand forces the next wait to queue, which leaves shutdown as the branch
  // that can end it.
  auto held = lock.try_lock();
  ASSERT_TRUE(held.has_value());
  std::atomic<int> outcome{-1};
  kite_testing::ScopedTask wait(runtime, rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
                                  auto r = co_await select_order_lock(token, watch.second, lock);
                                  outcome = static_cast<int>(r.index());
                                }));
  // This wait has no deadline and so no sleeper on the manual clock to look for. A short real
  // pause gives the task time to reach the lock; the -1 then shows it was not let through.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(outcome, -1);
  token.cancel();
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 0);
  // Once the holder lets go, a waiter still in the queue could be given the lock, and the try_lock
  // below would fail. Its success shows that the cancelled wait left the queue.
  held->unlock();
  EXPECT_TRUE(lock.try_lock().has_value()) << "the abandoned waiter still queues for the lock";
}

TEST_F(WaitsTest, OrderLockOrTimeoutEndsAtItsDeadline) {
  rt::AsyncMutex lock;
  // Held to the end of the test, so the lock branch cannot win and the deadline has to end the
  // wait.
  auto held = lock.try_lock();
  std::atomic<int> outcome{-1};
  // The deadline is a point on the manual clock, not a duration. Advancing by exactly 2s reaches
  // it, so the wait must end at the deadline itself, not just after it.
  const auto deadline = clock->now() + 2s;
  kite_testing::ScopedTask wait(runtime, rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
                                  auto r = co_await select_order_lock_or_timeout(
                                      token, watch.second, lock, deadline, *clock);
                                  outcome = static_cast<int>(r.index());
                                }));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 2);  // DeadlinePassed
}

TEST_F(WaitsTest, OrderEventOrTimeout) {
  auto channel = rt::broadcast::channel<int>(8);
  auto& sender = channel.first;
  auto& events = channel.second;
  // The same slot goes to each wait in this test. It carries an item that a losing branch already
  // took out of the channel over to the next wait.
  Pending<EventItem<int>> pending;
  // A deadline already past and nothing to receive: the deadline.
  auto past = runtime.block_on(select_order_event_or_timeout(token, watch.second, clock->now() - 1s,
                                                             events, pending, *clock));
  EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(past));
  // An event before the deadline: the event itself.
  (void)sender.send(7);
  auto got = runtime.block_on(select_order_event_or_timeout(token, watch.second, clock->now() + 1s,
                                                            events, pending, *clock));
  // The event comes after Shutdown (0), SessionChanged (1) and DeadlinePassed (2). The item is
  // itself a result that can hold an error, hence the has_value check before it is read.
  ASSERT_EQ(got.index(), 3u);
  ASSERT_TRUE(std::get<3>(got).has_value());
  EXPECT_EQ(*std::get<3>(got), 7);
  // A session change while waiting.
  std::atomic<int> outcome{-1};
  kite_testing::ScopedTask wait(runtime, rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
                                  auto r = co_await select_order_event_or_timeout(
                                      token, watch.second, clock->now() + 1s, events, pending,
                                      *clock);
                                  outcome = static_cast<int>(r.index());
                                }));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  // The deadline is still a second away and no further event was sent, so the new session number
  // is the one thing that can end this wait.
  watch.first.send(5);
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 1);
}

TEST_F(WaitsTest, SleepOrCancel) {
  std::atomic<int> outcome{-1};
  kite_testing::ScopedTask wait(runtime, rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
                                  auto r = co_await select_sleep_or_cancel(token, watch.second,
                                                                           750ms, *clock);
                                  outcome = static_cast<int>(r.index());
                                }));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  // Stops 1ms short of the 750ms, so the later advance of 1ms reaches the end exactly: 749 + 1 =
  // 750.
  clock->advance(749ms);
  // Advancing the clock wakes tasks on other threads. The real pause lets a sleep that ended too
  // early record its index before the check for -1.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome, -1);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 2);  // SleepDone

  // The first task has stored its result by now, so the variable can serve the second wait, and
  // the one sleeper awaited below is the second task's.
  outcome = -1;
  kite_testing::ScopedTask cut(runtime, rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
                                 auto r = co_await select_sleep_or_cancel(token, watch.second,
                                                                          750ms, *clock);
                                 outcome = static_cast<int>(r.index());
                               }));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  token.cancel();
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 0);
}

TEST_F(WaitsTest, SessionChangeCountsTheSenderGoneAsAChange) {
  auto [tx, rx] = rt::watch::channel<std::uint64_t>(3);
  std::atomic<int> outcome{-1};
  // The receiver moves into the task and the sender stays in the test, so the test alone decides
  // when the sending side goes away.
  kite_testing::ScopedTask wait(
      runtime, rt::spawn(runtime.executor(), [&, rx = std::move(rx)]() mutable -> rt::Task<void> {
        auto r = co_await select_session_change(token, rx);
        outcome = static_cast<int>(r.index());
      }));
  // The channel's opening value of 3 must not count as a change, so the wait is still open after
  // the pause.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(outcome, -1);
  tx = rt::watch::Sender<std::uint64_t>();  // the store is gone
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 1);
}

TEST_F(WaitsTest, ChartQueueEndsWithNothingOnceEverySenderIsGone) {
  auto [tx, rx] = rt::mpsc::channel<int>(4);
  // The item type is itself an optional, so the slot can also keep the end of the queue, which
  // arrives as an empty item.
  Pending<std::optional<int>> pending;
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto first = runtime.block_on(select_chart_queue_recv(token, rx, pending));
  // This wait takes no session receiver, so the item's branch is index 1 here, directly after
  // shutdown.
  ASSERT_EQ(first.index(), 1u);
  EXPECT_EQ(std::get<1>(first), std::optional<int>(1));
  // Replacing the one sender closes the queue. The next wait then ends on the item's branch with
  // nullopt, which tells a finished queue apart from a shutdown.
  tx = rt::mpsc::Sender<int>();
  auto last = runtime.block_on(select_chart_queue_recv(token, rx, pending));
  ASSERT_EQ(last.index(), 1u);
  EXPECT_EQ(std::get<1>(last), std::nullopt);
}

// What a run of raced waits delivered, in arrival order, and how often an item was kept.
struct RaceTally {
  std::vector<int> got;
  int without_item = 0;  // waits that ended on another branch
  int kept = 0;          // waits that ended with an item kept for the next one
};

// Queues item i and waits once, for i below `rounds`; then takes what is left, the kept item first.
template <class Item>
RaceTally race_rounds(int rounds, const Pending<Item>& pending, const std::function<void(int)>& put,
                      const std::function<std::optional<int>()>& wait_once,
                      const std::function<std::optional<int>()>& take_left) {
  // The pending slot belongs to the caller and is changed by wait_once; here it is just observed,
  // through a const reference.
  RaceTally tally;
  for (int i = 0; i < rounds; ++i) {
    put(i);
    // An empty result means another branch won. Item i is then either still queued or in the
    // pending slot, and a later round or the final drain must deliver it.
    if (auto v = wait_once()) {
      tally.got.push_back(*v);
    } else {
      ++tally.without_item;
    }
    // Counts rounds that end with a filled slot, so one item carried over two lost rounds counts
    // twice.
    if (pending) ++tally.kept;
  }
  // The kept item left the queue before the ones still in it, so it has to come first or the order
  // check would fail.
  if (pending) tally.got.push_back(pending->value());
  for (auto v = take_left(); v; v = take_left()) tally.got.push_back(*v);
  return tally;
}

// A shutdown that is already due races an item that is already queued, round after round: when
// the shutdown wins after the item's branch took the item out, the item is kept and comes first
// from the next wait. Every item arrives once and in order.
TEST_F(WaitsTest, AnItemTakenByALosingBranchIsKeptForTheNextWait) {
  // Also the capacity of both channels: even if shutdown won all 300 rounds, the items would fit
  // and none would be dropped or refused.
  constexpr int kRounds = 300;
  std::vector<int> all(kRounds);
  std::iota(all.begin(), all.end(), 0);
  token.cancel();
  {
    auto [tx, events] = rt::broadcast::channel<int>(kRounds);
    Pending<EventItem<int>> pending;
    auto tally = race_rounds(
        kRounds, pending, [&](int i) { EXPECT_TRUE(tx.send(i).has_value()); },
        [&]() -> std::optional<int> {
          // The manual clock never moves in this test and no session change is sent, so the
          // deadline an hour ahead cannot win. Each round ends with shutdown or an event.
          auto r = runtime.block_on(select_order_event_or_timeout(
              token, watch.second, clock->now() + 1h, events, pending, *clock));
          if (r.index() != 3) return std::nullopt;
          // A receive error becomes -1, a number that is never queued, so it shows up as a
          // mismatch with the expected sequence.
          return std::get<3>(r).value_or(-1);
        },
        [&]() -> std::optional<int> {
          auto v = events.try_recv();
          return v ? std::optional<int>(*v) : std::nullopt;
        });
    EXPECT_EQ(tally.got, all);
    EXPECT_GT(tally.without_item, 0);
    EXPECT_GT(tally.kept, 0) << "the race never took an event on the losing side";
  }
  {
    auto [tx, queue] = rt::mpsc::channel<int>(kRounds);
    Pending<std::optional<int>> pending;
    auto tally = race_rounds(
        kRounds, pending, [&](int i) { EXPECT_TRUE(tx.try_send(i).has_value()); },
        [&]() -> std::optional<int> {
          auto r = runtime.block_on(select_chart_queue_recv(token, queue, pending));
          if (r.index() != 1) return std::nullopt;
          return std::get<1>(r).value_or(-1);
        },
        [&] { return queue.try_recv(); });
    // Equality with 0 to 299 rules out a lost, doubled or reordered record in one check.
    EXPECT_EQ(tally.got, all);
    EXPECT_GT(tally.kept, 0) << "the race never took a record on the losing side";
  }
}

}  // namespace
}  // namespace zerodha_backend::broker
