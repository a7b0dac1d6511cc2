#include "foundation/src/runtime/runtime.h"

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace foundation::runtime {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{4};
};

TEST_F(RuntimeTest, SpawnYieldsValueAndAbortStopsMidAwait) {
  auto v = rt.block_on([&]() -> Task<int> {
    auto h = spawn(rt.executor(), []() -> Task<int> { co_return 7; }());
    auto r = co_await h.join();
    co_return r.value();
  }());
  EXPECT_EQ(v, 7);

  std::atomic<bool> after{false};
  auto err = rt.block_on([&]() -> Task<JoinError> {
    auto h = spawn(rt.executor(), [&]() -> Task<void> {
      co_await sleep(10s);
      after = true;
    });
    co_await sleep(5ms);
    EXPECT_FALSE(h.is_finished());
    h.abort();
    auto r = co_await h.join();
    EXPECT_TRUE(h.is_finished());
    co_return r.error();
  }());
  EXPECT_TRUE(err.cancelled());
  EXPECT_FALSE(after);
}

TEST_F(RuntimeTest, FailedTaskReportsItsError) {
  auto err = rt.block_on([&]() -> Task<JoinError> {
    auto h = spawn(rt.executor(), []() -> Task<int> {
      throw std::runtime_error("boom");
      co_return 1;
    }());
    co_return (co_await h.join()).error();
  }());
  EXPECT_EQ(err.kind, JoinError::Kind::Failed);
  EXPECT_EQ(err.message, "boom");
}

TEST_F(RuntimeTest, SpawnBlockingRunsOffTheRuntimeThreads) {
  auto ids = rt.block_on([&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
    auto here = std::this_thread::get_id();
    auto there = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{here, there};
  }());
  EXPECT_NE(ids.first, ids.second);

  // A callable that owns non-trivial state is destroyed exactly once.
  auto owner = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owner;
  auto n = rt.block_on([&]() -> Task<int> {
    auto job = [p = std::move(owner), s = std::string(64, 'x')] {
      return *p + static_cast<int>(s.size());
    };
    co_return co_await spawn_blocking(std::move(job));
  }());
  EXPECT_EQ(n, 69);
  // The pool thread releases the job right after handing back the result.
  for (int i = 0; i < 100 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

TEST(RuntimeLifetimeTest, ARuntimeOutlivesTheBlockingJobsThatReportToIt) {
  // A job still running when its runtime is destroyed: the runtime waits for it, then drops the
  // result it posted, instead of the pool thread posting into a destroyed context.
  std::atomic<bool> finished{false};
  const auto start = std::chrono::steady_clock::now();
  {
    Runtime rt(2);
    auto h = spawn(rt.executor(), [&finished]() -> Task<void> {
      co_await spawn_blocking([&finished] {
        std::this_thread::sleep_for(200ms);
        finished = true;
      });
    });
    std::this_thread::sleep_for(20ms);  // the job is running by now
  }
  EXPECT_TRUE(finished);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // Runtimes destroyed right after their blocking job came back: the pool thread may still be
  // finishing its hand-over while the caller has resumed and returned.
  for (int i = 0; i < 300; ++i) {
    Runtime rt(2);
    EXPECT_EQ(
        rt.block_on([]() -> Task<int> { co_return co_await spawn_blocking([] { return 7; }); }()),
        7);
  }
}

TEST_F(RuntimeTest, CancellationTokenReachesChildrenOnly) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());

  CancellationToken root;
  auto kid = root.child();
  auto woke = rt.block_on([&]() -> Task<bool> {
    auto h = spawn(rt.executor(), [kid]() -> Task<void> { co_await kid.cancelled(); });
    co_await sleep(5ms);
    EXPECT_FALSE(h.is_finished());
    root.cancel();
    co_return (co_await h.join()).has_value();
  }());
  EXPECT_TRUE(woke);
  // A child made after the cancellation starts cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST_F(RuntimeTest, ACancellationCallbackRunsOnceWhileRegistered) {
  CancellationToken root;
  auto kid = root.child();
  int kept = 0, ended = 0;
  auto registration = kid.on_cancel([&] { ++kept; });
  {
    auto gone = kid.on_cancel([&] { ++ended; });
  }
  auto moved = root.on_cancel([&] { ++kept; });
  auto target = std::move(moved);
  root.cancel();
  root.cancel();
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(ended, 0);
  // Registered on a token already cancelled: never run.
  auto late = kid.on_cancel([&] { ++ended; });
  EXPECT_EQ(ended, 0);
}

TEST_F(RuntimeTest, RaceCancelsTheLoser) {
  CancellationToken token;
  std::atomic<bool> loser_finished{false};
  auto r = rt.block_on([&]() -> Task<std::variant<int, std::monostate>> {
    spawn(rt.executor(), [token]() -> Task<void> {
      co_await sleep(5ms);
      token.cancel();
    });
    co_return co_await race(
        [&]() -> Task<int> {
          co_await sleep(5s);
          loser_finished = true;
          co_return 1;
        }(),
        token.cancelled());
  }());
  EXPECT_EQ(r.index(), 1u);
  EXPECT_FALSE(loser_finished);

  // The first branch wins when it finishes first, and keeps its value.
  auto r2 = rt.block_on(race([]() -> Task<int> { co_return 3; }(), sleep(5s)));
  ASSERT_EQ(r2.index(), 0u);
  EXPECT_EQ(std::get<0>(r2), 3);
}

TEST_F(RuntimeTest, TimeoutAndInterval) {
  auto late = rt.block_on(timeout(5ms, sleep(5s)));
  EXPECT_FALSE(late.has_value());
  auto in_time = rt.block_on(timeout(5s, []() -> Task<int> { co_return 9; }()));
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(*in_time, 9);
}

// A value a branch ends with is never dropped: the rule stated at the top of runtime.h.
TEST_F(RuntimeTest, RaceKeepsEveryValueABranchEndedWith) {
  // A queued value raced against a branch that is ready at once: either the receive won, or it
  // never took the value.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = mpsc::channel<int>(4);
    ASSERT_TRUE(tx.try_send(42).has_value());
    auto r = rt.block_on(race([]() -> Task<int> { co_return 7; }(), rx.recv()));
    if (r.index() == 0) {
      EXPECT_EQ(rx.try_recv(), std::optional<int>(42)) << "round " << round;
    } else {
      EXPECT_EQ(std::get<1>(r), std::optional<int>(42));
    }
  }

  // A branch that finishes while its cancellation is ignored (a post cannot be cancelled) wins
  // over a void branch that finished first.
  auto ignored = rt.block_on([]() -> Task<RaceResult<int, void>> {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await race(
        [](Executor ex) -> Task<int> {
          co_await asio::post(ex, asio::use_awaitable);
          co_return 5;
        }(ex),
        []() -> Task<void> { co_return; }());
  }());
  ASSERT_EQ(ignored.index(), 0u);
  EXPECT_EQ(std::get<0>(ignored), 5);

  // Both ended with values (the loser could not be stopped): the first wins and the other comes
  // back beside it.
  auto both = rt.block_on([]() -> Task<RaceResult<std::string, int>> {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await race(
        [](Executor ex) -> Task<std::string> {
          co_await asio::post(ex, asio::use_awaitable);
          co_return "kept";
        }(ex),
        []() -> Task<int> { co_return 1; }());
  }());
  ASSERT_EQ(both.index(), 1u);
  EXPECT_EQ(std::get<1>(both), 1);
  ASSERT_TRUE(both.other.has_value());
  ASSERT_EQ(both.other->index(), 0u);
  EXPECT_EQ(std::get<0>(*both.other), "kept");

  // A branch whose rival is ready at once is not started at all.
  bool started = false;
  auto first = rt.block_on(race([]() -> Task<int> { co_return 2; }(),
                                [&started]() -> Task<int> {
                                  started = true;
                                  co_return 3;
                                }()));
  EXPECT_EQ(first.index(), 0u);
  EXPECT_FALSE(first.other.has_value());
  EXPECT_FALSE(started);
}

TEST_F(RuntimeTest, ReceivesRacedAgainstTimersOnABusyChannelLoseNothing) {
  constexpr int kEvents = 200000;
  auto [tx, rx] = broadcast::channel<int>(1 << 20);
  std::atomic<bool> go{false};
  std::thread producer([&go, tx = tx] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kEvents; ++i) {
      (void)tx.send(i);
      if (i % 64 == 0) std::this_thread::sleep_for(20us);
      // Now and then a pause long enough for the receiver's short timers to run out.
      if (i % 8192 == 0) std::this_thread::sleep_for(2ms);
    }
  });
  // Half the receives go through race with a short timer, half through recv_until.
  long timer_wins = 0;
  auto received = rt.block_on([&]() -> Task<long> {
    long n = 0;
    go = true;
    auto next = std::chrono::steady_clock::now();
    const auto give_up = next + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      std::expected<int, broadcast::RecvError> item;
      if (n % 2 == 0) {
        auto step = co_await race(sleep_until(next), rx.recv());
        if (step.index() == 0) {
          ++timer_wins;
          next = std::chrono::steady_clock::now() + 50us;
          continue;
        }
        item = std::get<1>(step);
      } else {
        item = co_await rx.recv_until(next);
        if (!item && item.error().kind == broadcast::RecvError::Kind::Elapsed) {
          ++timer_wins;
          next = std::chrono::steady_clock::now() + 50us;
          continue;
        }
      }
      if (!item) break;
      EXPECT_EQ(*item, n);
      ++n;
      if (*item == kEvents - 1) break;
    }
    co_return n;
  }());
  producer.join();
  EXPECT_EQ(received, kEvents) << "timer wins: " << timer_wins;
}

TEST_F(RuntimeTest, TimeoutOverBlockingWorkReturnsAtItsBoundAndTheJobRunsOn) {
  // The job stays blocked until the test lets it go, after the timeout has answered: the await
  // ended at the bound, not with the job, however slowly the machine runs.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto go = std::make_shared<std::promise<void>>();
  auto let_go = go->get_future().share();
  auto out = rt.block_on(timeout(20ms, spawn_blocking([finished, let_go] {
                                   let_go.wait();
                                   finished->store(true);
                                   return 42;
                                 })));
  EXPECT_FALSE(out.has_value());
  EXPECT_FALSE(finished->load());
  go->set_value();
  // The job runs to its end on the pool; its result is dropped there.
  for (int i = 0; i < 1000 && !finished->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished->load());

  // A blocking job that ends in time still hands its value (and its failure) back.
  auto value = rt.block_on(timeout(5s, spawn_blocking([] { return 3; })));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 3);
  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("job"); })),
               std::runtime_error);
}

TEST_F(RuntimeTest, SelectFirstKeepsWhatALosingBranchTook) {
  // A token already cancelled against an item already queued: whichever wins, every item is
  // received once, through the outcome or through the caller's pending slot.
  using Out = std::variant<std::monostate, std::optional<int>>;
  constexpr int kRounds = 300;
  auto [tx, rx] = mpsc::channel<int>(kRounds);
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  CancellationToken stopped;
  stopped.cancel();
  auto got = rt.block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> seen;
    Pending<std::optional<int>> pending;
    for (int i = 0; i < 2 * kRounds && static_cast<int>(seen.size()) < kRounds; ++i) {
      if (pending) {
        seen.push_back(**std::exchange(pending, std::nullopt));
        continue;
      }
      auto stop = [&stopped](Selection<Out>& s) -> Task<void> {
        co_await stopped.cancelled();
        s.finish(Out(std::in_place_index<0>));
      };
      auto next = item_branch<1, Out, std::optional<int>>(pending, [&rx] { return rx.recv(); });
      auto out = co_await select_first<Out>(std::move(stop), std::move(next));
      if (out.index() == 1) seen.push_back(*std::get<1>(out));
    }
    co_return seen;
  }());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(RuntimeTest, IntervalOnAManualClockSkipsOrCatchesUpMissedTicks) {
  struct Case {
    MissedTicks missed;
    // Ticks that complete at once after the caller was 35 ms late on a 10 ms period.
    int immediate_after_delay;
  };
  for (const Case c : {Case{MissedTicks::Skip, 1}, Case{MissedTicks::Burst, 3}}) {
    auto clock = std::make_shared<ManualMonotonicClock>();
    const TimePoint t0 = clock->now();
    Interval iv(10ms, clock, c.missed);
    rt.block_on(iv.tick());  // the first tick is immediate
    clock->advance(35ms);    // the caller was busy for three and a half periods
    int immediate = 0;
    for (;;) {
      auto h = spawn(rt.executor(), iv.tick());
      // A tick that sleeps shows as a sleeper on the clock; one that completes never does.
      bool slept = false;
      while (!h.is_finished()) {
        if (clock->sleepers() > 0) {
          slept = true;
          break;
        }
        std::this_thread::yield();
      }
      if (slept) {
        // The schedule goes on from the first tick: the next one is due at t0 + 40 ms.
        EXPECT_EQ(clock->now(), t0 + 35ms);
        clock->set(t0 + 40ms);
        EXPECT_TRUE(rt.block_on(h.join()).has_value());
        break;
      }
      ASSERT_TRUE(rt.block_on(h.join()).has_value());
      ++immediate;
      ASSERT_LE(immediate, 10);
    }
    EXPECT_EQ(immediate, c.immediate_after_delay) << static_cast<int>(c.missed);
  }

  // On the real clock: four ticks of 20 ms take about three periods.
  auto took = rt.block_on([]() -> Task<Duration> {
    Interval iv(20ms);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) co_await iv.tick();  // first tick is immediate
    co_return std::chrono::steady_clock::now() - start;
  }());
  EXPECT_GE(took, 60ms);
  EXPECT_LT(took, 500ms);
}

// A task whose handle is dropped at once and which ends before it ever suspends: co_spawn still
// uses the task's cancellation slot after the body is gone (under ASan this was a
// heap-use-after-free).
TEST(SpawnOwnership, DetachedTaskThatNeverSuspends) {
  constexpr int kTasks = 200;
  std::atomic<int> ran{0};
  {
    Runtime runtime(4);
    for (int i = 0; i < kTasks; ++i) {
      (void)spawn(runtime.executor(), [&ran]() -> Task<void> {
        ++ran;
        co_return;
      });
    }
    for (int i = 0; i < 5000 && ran < kTasks; ++i) std::this_thread::sleep_for(1ms);
    runtime.shutdown();  // the threads finish what they were running, co_spawn's end included
  }
  EXPECT_EQ(ran, kTasks);
}

// A joined task that suspended and ended on a runtime thread; its handle is destroyed on this
// thread afterwards, while the runtime runs or after it is gone. A task still suspended when the
// runtime goes is the third case: its handle reports it ended.
TEST(SpawnOwnership, HandleDestroyedAfterTheTaskEndedOnAnotherThread) {
  enum class Drop { WhileRunning, AfterRuntime, UnfinishedAfterRuntime };
  for (Drop drop : {Drop::WhileRunning, Drop::AfterRuntime, Drop::UnfinishedAfterRuntime}) {
    SCOPED_TRACE(static_cast<int>(drop));
    std::vector<JoinHandle<int>> handles;
    {
      Runtime runtime(4);
      for (int i = 0; i < 50; ++i) {
        const auto pause = drop == Drop::UnfinishedAfterRuntime ? 1h : 1ms;
        handles.push_back(spawn(runtime.executor(), [i, pause]() -> Task<int> {
          co_await sleep(pause);
          co_return i;
        }));
      }
      if (drop != Drop::UnfinishedAfterRuntime) {
        for (int i = 0; i < 50; ++i) {
          auto r = runtime.block_on(handles[static_cast<std::size_t>(i)].join());
          ASSERT_TRUE(r.has_value());
          EXPECT_EQ(*r, i);
        }
      }
      if (drop == Drop::WhileRunning) handles.clear();
    }
    for (auto& h : handles) {
      EXPECT_TRUE(h.is_finished());
      h.abort();  // a no-op once the task has ended
    }
    handles.clear();
  }
}

asio::execution_context* context_of(const Executor& ex) {
  return &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
}

// Connections are spread over as many shards as the runtime has threads, each a context of its
// own; a task spawned from code running on a shard runs on the runtime's own context.
TEST(IoShards, RoundRobinAndTasksSpawnedThereRunOnTheRuntime) {
  Runtime runtime(3);
  std::vector<asio::execution_context*> order;
  for (int i = 0; i < 6; ++i) {
    auto shard = next_io_shard(runtime.executor());
    order.push_back(context_of(shard));
    EXPECT_NE(order.back(), &runtime.context());
    EXPECT_EQ(context_of(io_executor(shard)), &runtime.context());
  }
  EXPECT_EQ(std::set<asio::execution_context*>(order.begin(), order.end()).size(), 3u);

  std::promise<asio::execution_context*> ran_on;
  std::promise<void> joined;
  auto shard = asio::make_strand(next_io_shard(runtime.executor()));
  asio::co_spawn(
      shard,
      [&ran_on, &joined]() -> Task<void> {
        const Executor here = co_await asio::this_coro::executor;
        auto child = spawn(here, [&ran_on]() -> Task<void> {
          const Executor ex = co_await asio::this_coro::executor;
          ran_on.set_value(context_of(ex.target<asio::strand<Executor>>()->get_inner_executor()));
        });
        (void)co_await child.join();
        joined.set_value();
      },
      asio::detached);
  auto fut = ran_on.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), &runtime.context());
  EXPECT_EQ(joined.get_future().wait_for(5s), std::future_status::ready);
}

// A runtime destroyed while a shard's coroutine waits on a timer of the runtime's context and a
// task of the runtime waits on a shard's timer: each context's queued work holds objects of the
// other, and every context lets go of them while all of them still exist.
TEST(IoShards, ARuntimeGoesWithWaitsCrossingItsContexts) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> waiting{0};
    {
      Runtime runtime(2);
      const Executor main = runtime.executor();
      const Executor shard = next_io_shard(main);
      asio::co_spawn(
          asio::make_strand(shard),
          [main, &waiting]() -> Task<void> {
            asio::steady_timer timer(main, 1h);
            ++waiting;
            co_await timer.async_wait(asio::use_awaitable);
          },
          asio::detached);
      (void)spawn(main, [shard, &waiting]() -> Task<void> {
        asio::steady_timer timer(shard, 1h);
        ++waiting;
        co_await timer.async_wait(asio::use_awaitable);
      });
      for (int i = 0; i < 5000 && waiting < 2; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(waiting, 2);
    }
  }
}

// A strand made inside a task's strand would run every child one at a time: each child here waits,
// holding its thread, until all of them have started, which only parallel children can do.
TEST_F(RuntimeTest, ChildrenSpawnedFromATaskRunInParallel) {
  constexpr int kChildren = 3;  // below the runtime's four threads
  auto children_all_met = [&](Executor ex) -> Task<int> {
    std::atomic<int> started{0};
    std::atomic<int> met{0};
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < kChildren; ++i) {
      hs.push_back(spawn(ex, [&]() -> Task<void> {
        // A spawned task starts at once on the spawning thread; let the parent go on first.
        co_await asio::post(asio::use_awaitable);
        ++started;
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (started < kChildren && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
        if (started == kChildren) ++met;
        co_return;
      }));
    }
    for (auto& h : hs) (void)co_await h.join();
    co_return met.load();
  };
  // From a block_on task and from a spawned task, each on the executor it runs on.
  auto from_block_on = rt.block_on([&]() -> Task<int> {
    auto own = co_await asio::this_coro::executor;
    co_return co_await children_all_met(own);
  }());
  EXPECT_EQ(from_block_on, kChildren);
  auto parent = spawn(rt.executor(), [&]() -> Task<int> {
    auto own = co_await asio::this_coro::executor;
    co_return co_await children_all_met(own);
  });
  auto from_task = rt.block_on(parent.join());
  ASSERT_TRUE(from_task.has_value());
  EXPECT_EQ(*from_task, kChildren);
}

TEST(IoExecutor, TakesOffEveryStrandLayer) {
  asio::io_context ctx;
  const Executor io = ctx.get_executor();
  const Executor once = asio::make_strand(io);
  const Executor twice = asio::strand<Executor>(once);
  for (const Executor& ex : {io, once, twice}) {
    EXPECT_EQ(io_executor(ex), io);
    EXPECT_EQ(Executor(make_task_strand(ex).get_inner_executor()), io);
  }
}

// The waiting task's own cancellation unwinds it like every other await; JoinError is about the
// joined task only, which goes on and still yields its value.
TEST_F(RuntimeTest, CancellingAJoinUnwindsTheWaiterAndLeavesTheTaskRunning) {
  CancellationToken release;
  auto worker = spawn(rt.executor(), [release]() -> Task<int> {
    co_await release.cancelled();
    co_return 7;
  });
  std::atomic<bool> waiting{false};
  std::atomic<bool> went_on{false};
  auto waiter = spawn(rt.executor(), [&]() -> Task<void> {
    waiting = true;
    auto r = co_await worker.join();
    (void)r;
    went_on = true;
  });
  while (!waiting) std::this_thread::yield();
  waiter.abort();  // runs on the waiter's strand after it is suspended in the join
  auto ended = rt.block_on(waiter.join());
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().cancelled());
  EXPECT_FALSE(went_on);

  // Losing a race unwinds the join branch as well; the value stays for the next join.
  auto raced = rt.block_on(race(worker.join(), sleep(1ms)));
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_FALSE(worker.is_finished());
  release.cancel();
  auto value = rt.block_on(worker.join());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
}

TEST(ManualClock, SetAndAdvance) {
  ManualClock c(SystemTime(std::chrono::seconds(1000)));
  c.advance(1500ms);
  EXPECT_EQ(c.now().time_since_epoch(), std::chrono::milliseconds(1001500));
  c.set(SystemTime(std::chrono::seconds(5)));
  EXPECT_EQ(c.now().time_since_epoch(), 5s);
}

}  // namespace
}  // namespace foundation::runtime
