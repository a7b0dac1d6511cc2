/*
 * Checks the coroutine mutex and reader-writer lock under contention: the order in which waiters
 * are served, readers sharing, a waiting writer holding back later readers, and cancelled waiters
 * leaving nothing behind. Each test holds the lock inside a block_on task, spawns contenders, and
 * sleeps so that they are queued before it unlocks or aborts. Flags and recorded values then show
 * who got in and when.
 */
#include "foundation/src/runtime/sync.h"

#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace foundation::runtime {
namespace {

using namespace std::chrono_literals;

class SyncTest : public ::testing::Test {
 protected:
  Runtime rt{4};
};

TEST_F(SyncTest, AsyncMutexServesInArrivalOrderAndSkipsCancelledWaiters) {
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
    // The children refer to locals of the test, so all of them are joined before it goes on. The
    // aborted one joins with an error, which is dropped here.
    for (auto& h : hs) (void)co_await h.join();
  }());
  // Waiter 2 was aborted while queued, so the lock passes from 1 straight to 3.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_FALSE(mu.is_locked());
  EXPECT_TRUE(mu.try_lock().has_value());
}

TEST_F(SyncTest, AsyncRwLockLetsReadersShareAndAWriterWaitForEveryOne) {
  AsyncRwLocked<std::string> cell;
  std::atomic<bool> wrote{false};
  rt.block_on([&]() -> Task<void> {
    auto first = co_await cell.lock.read();
    // The timeout turns a reader that is wrongly kept waiting into a failed expectation instead of
    // a hang.
    auto second = co_await timeout(1s, cell.lock.read());
    EXPECT_TRUE(second.has_value());  // readers do not wait for each other
    auto writer = spawn(rt.executor(), [&]() -> Task<void> {
      auto w = co_await cell.lock.write();
      cell.value = "new";
      wrote = true;
    });
    co_await sleep(30ms);
    EXPECT_FALSE(wrote.load());
    first.unlock();
    co_await sleep(30ms);
    EXPECT_FALSE(wrote.load());  // one reader is still in
    // A failed EXPECT_TRUE does not end the coroutine, so the guard may be absent here.
    if (second) second->unlock();
    EXPECT_TRUE(co_await writer.join());
  }());
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(cell.value, "new");
}

TEST_F(SyncTest, AsyncRwLockWaitingWriterKeepsNewReadersOut) {
  AsyncRwLocked<std::string> cell;
  cell.value = "old";
  std::atomic<bool> wrote{false};
  std::atomic<bool> late_read{false};
  // Not atomic: the reader writes it under the lock, and the test reads it after joining the
  // reader.
  std::string late_saw;
  rt.block_on([&]() -> Task<void> {
    auto held = co_await cell.lock.read();
    auto writer = spawn(rt.executor(), [&]() -> Task<void> {
      auto w = co_await cell.lock.write();
      cell.value = "new";
      wrote = true;
    });
    co_await sleep(50ms);
    // A reader that comes while the writer waits queues behind it.
    auto reader = spawn(rt.executor(), [&]() -> Task<void> {
      auto r = co_await cell.lock.read();
      late_saw = cell.value;
      late_read = true;
    });
    co_await sleep(50ms);
    EXPECT_FALSE(wrote.load());
    // The lock is held by a reader, which a new reader could share; it is the queued writer that
    // keeps this one out.
    EXPECT_FALSE(late_read.load());
    held.unlock();
    (void)co_await writer.join();
    (void)co_await reader.join();
  }());
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(late_read.load());
  // Had the reader passed the writer, it would have seen "old".
  EXPECT_EQ(late_saw, "new");
}

TEST_F(SyncTest, AsyncRwLockCancelledWriterLetsTheReadersItHeldBackThrough) {
  AsyncRwLock lock;
  std::atomic<bool> late_read{false};
  rt.block_on([&]() -> Task<void> {
    auto held = co_await lock.read();
    auto writer = spawn(rt.executor(), [&]() -> Task<void> { auto w = co_await lock.write(); });
    co_await sleep(30ms);
    auto reader = spawn(rt.executor(), [&]() -> Task<void> {
      auto r = co_await lock.read();
      late_read = true;
    });
    co_await sleep(30ms);
    EXPECT_FALSE(late_read.load());
    // The first read guard is still held, so the writer leaves the queue without ever having had
    // the lock, and no unlock follows that could wake the reader. The cancellation itself has to
    // let it through.
    writer.abort();
    auto joined = co_await writer.join();
    EXPECT_FALSE(joined);
    // No writer is left waiting: the reader held back and a new one both get in.
    auto late = co_await timeout(500ms, reader.join());
    EXPECT_TRUE(late.has_value());
    EXPECT_TRUE(late_read.load());
    auto next = co_await timeout(500ms, lock.read());
    EXPECT_TRUE(next.has_value());
  }());
}

TEST_F(SyncTest, AsyncRwLockCancelledReadHoldsNothing) {
  AsyncRwLock lock;
  rt.block_on([&]() -> Task<void> {
    auto held = co_await lock.write();
    auto reader = spawn(rt.executor(), [&]() -> Task<void> { auto r = co_await lock.read(); });
    co_await sleep(30ms);
    // Aborted while the write guard is held, so the read is cancelled in the queue, before it was
    // granted.
    reader.abort();
    auto joined = co_await reader.join();
    EXPECT_FALSE(joined);
    held.unlock();
    // The aborted reader left no share behind: a writer gets in at once.
    auto next = co_await timeout(500ms, lock.write());
    EXPECT_TRUE(next.has_value());
  }());
}

}  // namespace
}  // namespace foundation::runtime
