/*
 * Exercises a task group from spawn to shutdown. Each test spawns named tasks on the fixture's
 * four-thread runtime, then ends them by return, exception, cancelled token or abort, and checks
 * which names the group still holds. Closing is tested with a manual clock, so the five-second
 * deadline passes only when a test advances it. Joining a task or waiting for the group to be idle
 * comes before the checks that depend on it, since tasks run concurrently with the test thread.
 */
#include "foundation/src/runtime/task_group.h"

#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace foundation::runtime {
namespace {

using namespace std::chrono_literals;

class TaskGroupTest : public ::testing::Test {
 protected:
  Runtime rt{4};
  std::shared_ptr<ManualMonotonicClock> clock = std::make_shared<ManualMonotonicClock>();
};

TEST_F(TaskGroupTest, TasksThatEndLeaveTheGroupHoweverTheyEnd) {
  TaskGroup group;
  CancellationToken token;
  auto ex = rt.executor();
  auto value = group.spawn(ex, "value", []() -> Task<int> { co_return 7; });
  auto failing = group.spawn(ex, "failing", []() -> Task<void> {
    throw std::runtime_error("broken");
    // Never reached, but it makes the lambda a coroutine: the exception then ends the task and
    // shows up in join() instead of being thrown to whoever calls the lambda.
    co_return;
  });
  auto waiting =
      group.spawn(ex, "waiting", [token]() -> Task<void> { co_await token.cancelled(); });
  auto aborted = group.spawn(ex, "aborted", []() -> Task<void> { co_await sleep(1h); });
  ASSERT_TRUE(value && failing && waiting && aborted);
  EXPECT_EQ(rt.block_on(value->join()).value(), 7);
  EXPECT_FALSE(rt.block_on(failing->join()).has_value());
  aborted->abort();
  EXPECT_TRUE(rt.block_on(aborted->join()).error().cancelled());
  // The other three were joined above, so only the task still waiting on the token is left.
  EXPECT_EQ(group.running(), std::vector<std::string>{"waiting"});
  token.cancel();
  rt.block_on(group.idle());
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(group.closed());
}

TEST_F(TaskGroupTest, CloseAndWaitEndsEarlyWhenEveryTaskCooperates) {
  TaskGroup group;
  CancellationToken token;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn(rt.executor(), "worker " + std::to_string(i),
                            [token]() -> Task<void> { co_await token.cancelled(); }));
  }
  // Spawned rather than blocked on, because the token is cancelled only afterwards, by this same
  // thread.
  auto stop = spawn(rt.executor(), group.close_and_wait(5s, clock));
  token.cancel();
  // The clock never moves: only the tasks' own ends can finish the wait.
  auto left = rt.block_on(stop.join());
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(TaskGroupTest, TheDeadlineAbortsAndNamesTheTasksThatIgnoredTheStop) {
  TaskGroup group;
  CancellationToken token;
  std::atomic<bool> unwound{false};
  // Its destructor runs when the coroutine's locals are destroyed, which shows that the abort
  // unwound the task.
  struct Flag {
    std::atomic<bool>* f;
    ~Flag() { f->store(true); }
  };
  auto stubborn = group.spawn(rt.executor(), "stubborn", [&unwound]() -> Task<void> {
    Flag flag{&unwound};
    co_await sleep(1h);  // never looks at the token
  });
  auto polite =
      group.spawn(rt.executor(), "polite", [token]() -> Task<void> { co_await token.cancelled(); });
  auto also_stubborn =
      group.spawn(rt.executor(), "also stubborn", []() -> Task<void> { co_await sleep(1h); });
  ASSERT_TRUE(stubborn && polite && also_stubborn);

  auto stop = spawn(rt.executor(), group.close_and_wait(5s, clock));
  token.cancel();
  // The deadline must be registered on the clock before it is advanced; otherwise the 5 s would
  // count from a later start.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  rt.block_on(polite->join()).value();
  EXPECT_FALSE(stop.is_finished());
  // 4999 ms is one short of the 5 s deadline; the next 1 ms reaches it exactly.
  clock->advance(4999ms);
  EXPECT_FALSE(stop.is_finished());
  clock->advance(1ms);
  auto left = rt.block_on(stop.join());
  ASSERT_TRUE(left.has_value());
  // Spawn order, without "polite", which ended before the deadline.
  EXPECT_EQ(*left, (std::vector<std::string>{"stubborn", "also stubborn"}));
  EXPECT_TRUE(rt.block_on(stubborn->join()).error().cancelled());
  EXPECT_TRUE(rt.block_on(also_stubborn->join()).error().cancelled());
  EXPECT_TRUE(unwound.load());
  rt.block_on(group.idle());
}

TEST_F(TaskGroupTest, SpawnAfterCloseIsRefusedAndNothingRuns) {
  TaskGroup group;
  std::atomic<int> ran{0};
  auto body = [&ran]() -> Task<void> {
    ran.fetch_add(1);
    co_return;
  };
  auto before = group.spawn(rt.executor(), "before", body);
  ASSERT_TRUE(before);
  rt.block_on(before->join()).value();
  auto left = rt.block_on(group.close_and_wait(1s, clock));
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(group.closed());
  EXPECT_FALSE(group.spawn(rt.executor(), "after", body).has_value());
  TaskGroup copy = group;  // copies share the one group
  EXPECT_FALSE(copy.spawn(rt.executor(), "after", body).has_value());
  // Gives a wrongly accepted task time to run, so that the count of 1 means something.
  rt.block_on(sleep(5ms));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(group.size(), 0u);
}

TEST_F(TaskGroupTest, AbortAllEndsEveryTaskAndClosesTheGroup) {
  TaskGroup group;
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 20; ++i) {
    // The result is dereferenced unchecked since the group is still open; all twenty tasks share
    // one name.
    handles.push_back(
        *group.spawn(rt.executor(), "sleeper", []() -> Task<void> { co_await sleep(1h); }));
  }
  group.abort_all();
  for (auto& h : handles) EXPECT_TRUE(rt.block_on(h.join()).error().cancelled());
  rt.block_on(group.idle());
  EXPECT_TRUE(group.closed());
}

}  // namespace
}  // namespace foundation::runtime
