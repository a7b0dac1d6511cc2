/*
 * Checks that callers asking for the same key share one run of the work, and what they get when a
 * caller leaves, the key changes, a fresh run is asked for or the run is aborted. The tests mostly
 * hold a run open on a cancellation token, let more callers arrive, then cancel the token and
 * compare the run numbers that come back. The run lives in the task group and not in the caller
 * that started it, so it can outlast that caller.
 */
#include "foundation/src/runtime/single_flight.h"

#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"
#include "foundation/src/runtime/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace foundation::runtime {
namespace {

using namespace std::chrono_literals;

// Work that counts its runs and ends once `release` is cancelled, yielding the run's number.
struct Work {
  // Shared by pointer, so the test sees the runs counted by closures that start() handed out
  // earlier.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  CancellationToken release;
  SingleFlight<int, int>::Start start() const {
    return [runs = runs, release = release]() -> Task<int> {
      // The first run yields 1 and the second 2, so callers of one Work that got equal numbers
      // shared a run.
      const int n = ++*runs;
      co_await release.cancelled();
      co_return n;
    };
  }
};

class SingleFlightTest : public ::testing::Test {
 protected:
  // Polls every 5 ms for about two seconds, then checks one last time, so a condition that stays
  // false fails the test instead of hanging it.
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  // Declared first and so destroyed last: the flight and the group go while the runtime still
  // exists.
  Runtime rt{4};
  TaskGroup group;
  SingleFlight<int, int> flight;
};

TEST_F(SingleFlightTest, CallersThatArriveDuringARunShareItsValue) {
  Work work;
  std::vector<JoinHandle<std::optional<int>>> callers;
  for (int i = 0; i < 50; ++i) {
    callers.push_back(spawn(rt.executor(), flight.run(1, group, "work", work.start())));
  }
  ASSERT_TRUE(eventually([&] { return work.runs->load() == 1; }));
  // Only the first caller is known to have arrived. The pause lets the rest join while the run is
  // held; one arriving after the release could start run 2 and get the wrong number.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(work.runs->load(), 1);
  EXPECT_TRUE(flight.in_flight());
  work.release.cancel();
  for (auto& c : callers) EXPECT_EQ(rt.block_on(c.join()).value(), std::optional<int>(1));
  EXPECT_TRUE(eventually([&] { return !flight.in_flight(); }));

  // After the run has ended, the next caller starts another.
  EXPECT_EQ(rt.block_on(flight.run(1, group, "work", work.start())), std::optional<int>(2));
}

TEST_F(SingleFlightTest, ACallerThatStopsWaitingLeavesTheRunToTheOthers) {
  Work work;
  auto leaving = spawn(rt.executor(), flight.run(1, group, "work", work.start()));
  // The run must exist before the second caller comes, so that the caller aborted below is the one
  // that started it.
  ASSERT_TRUE(eventually([&] { return work.runs->load() == 1; }));
  auto staying = spawn(rt.executor(), flight.run(1, group, "work", work.start()));
  leaving.abort();
  EXPECT_TRUE(rt.block_on(leaving.join()).error().cancelled());
  // The run is still in the group although its starter is gone.
  EXPECT_EQ(group.size(), 1u);
  work.release.cancel();
  EXPECT_EQ(rt.block_on(staying.join()).value(), std::optional<int>(1));
}

TEST_F(SingleFlightTest, AnotherKeyStartsARunOfItsOwn) {
  Work first;
  Work second;
  auto old_key = spawn(rt.executor(), flight.run(1, group, "work", first.start()));
  ASSERT_TRUE(eventually([&] { return first.runs->load() == 1; }));
  auto new_key = spawn(rt.executor(), flight.run(2, group, "work", second.start()));
  ASSERT_TRUE(eventually([&] { return second.runs->load() == 1; }));
  // A caller under the new key joins the new run, not the old one.
  auto joined = spawn(rt.executor(), flight.run(2, group, "work", second.start()));
  std::this_thread::sleep_for(50ms);  // the caller reaches the flight before the run ends
  second.release.cancel();
  EXPECT_EQ(rt.block_on(new_key.join()).value(), std::optional<int>(1));
  // The old run is still held, so a caller that had joined it would hang here.
  EXPECT_EQ(rt.block_on(joined.join()).value(), std::optional<int>(1));
  EXPECT_EQ(second.runs->load(), 1);
  first.release.cancel();
  EXPECT_EQ(rt.block_on(old_key.join()).value(), std::optional<int>(1));
}

TEST_F(SingleFlightTest, AFreshCallerWaitsOutTheRunInFlightAndGetsTheNext) {
  Work work;
  auto early = spawn(rt.executor(), flight.run(1, group, "work", work.start()));
  ASSERT_TRUE(eventually([&] { return work.runs->load() == 1; }));
  Work next;
  // Released in advance, so this run would end as soon as it started; a count of 0 below therefore
  // means it has not begun.
  next.release.cancel();
  auto fresh = spawn(rt.executor(), flight.run_fresh(1, group, "work", next.start()));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fresh.is_finished());
  EXPECT_EQ(next.runs->load(), 0);
  work.release.cancel();
  EXPECT_EQ(rt.block_on(early.join()).value(), std::optional<int>(1));
  EXPECT_EQ(rt.block_on(fresh.join()).value(), std::optional<int>(1));
  // Both Works number their runs from 1, so the value above cannot tell which run answered; this
  // count does.
  EXPECT_EQ(next.runs->load(), 1);
}

TEST_F(SingleFlightTest, ARunThatEndsWithoutAValueLeavesNoCallerWaiting) {
  Work work;
  auto caller = spawn(rt.executor(), flight.run(1, group, "work", work.start()));
  auto other = spawn(rt.executor(), flight.run(1, group, "work", work.start()));
  ASSERT_TRUE(eventually([&] { return group.size() == 1u && work.runs->load() == 1; }));
  // The second caller may not have reached the flight yet. It ends with nullopt either way: its
  // run is aborted, or it finds the group closed.
  group.abort_all();
  EXPECT_EQ(rt.block_on(caller.join()).value(), std::nullopt);
  EXPECT_EQ(rt.block_on(other.join()).value(), std::nullopt);
  // A closed group starts nothing: the caller is answered at once.
  EXPECT_EQ(rt.block_on(flight.run(1, group, "work", work.start())), std::nullopt);
  EXPECT_EQ(work.runs->load(), 1);
}

}  // namespace
}  // namespace foundation::runtime
