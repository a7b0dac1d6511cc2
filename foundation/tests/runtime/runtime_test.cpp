#include "foundation/src/runtime/runtime.h"

#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/sync.h"

#include <gtest/gtest.h>

#include <atomic>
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

  auto took = rt.block_on([]() -> Task<Duration> {
    Interval iv(20ms);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) co_await iv.tick();  // first tick is immediate
    co_return std::chrono::steady_clock::now() - start;
  }());
  EXPECT_GE(took, 60ms);
  EXPECT_LT(took, 500ms);
}

TEST_F(RuntimeTest, AsyncMutexServesInArrivalOrderAndSkipsCancelledWaiters) {
  AsyncMutex mu;
  std::vector<int> order;
  std::mutex order_mu;
  rt.block_on([&]() -> Task<void> {
    auto first = co_await mu.lock();
    EXPECT_FALSE(mu.try_lock().has_value());
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i) {
      hs.push_back(spawn(rt.executor(), [&, i]() -> Task<void> {
        auto g = co_await mu.lock();
        std::lock_guard lk(order_mu);
        order.push_back(i);
      }));
      co_await sleep(3ms);  // make the arrival order deterministic
    }
    hs[2].abort();  // a cancelled waiter leaves the queue
    co_await sleep(3ms);
    first.unlock();
    for (auto& h : hs) (void)co_await h.join();
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_FALSE(mu.is_locked());
  EXPECT_TRUE(mu.try_lock().has_value());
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
