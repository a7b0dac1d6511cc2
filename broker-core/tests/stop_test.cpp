/*
 * Checks the stop of a background task: the token is cancelled, the worker is waited for, and the
 * remaining parts are released after that. The stop consumes the record it is given, so each test
 * that uses one first takes out what it will look at, such as a copy of the token, a copy of the
 * worker's handle or a weak pointer to the router. Where the stop is expected to wait or might
 * hang, it runs as a spawned task that sets a flag, and the test polls that flag against a
 * deadline instead of blocking on it.
 */
#include "broker-core/src/runtime/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace broker_core::runtime {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;

// Shaped like a started back end: token, optional worker and shared parts.
struct FakeRuntime {
  rt::CancellationToken token;
  std::optional<rt::JoinHandle<void>> worker;
  // The record is the sole owner, so a weak pointer to it expires exactly when the stop lets go of
  // the record's parts.
  std::shared_ptr<int> router = std::make_shared<int>(1);
};

// Waits (off the runtime) until `done` or the deadline.
bool wait_for(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Read again after the loop, so a flag set just as the time ran out still counts.
  return done;
}

// The task writes to `done` by reference, so the caller must join the returned handle before the
// flag goes out of scope. The flag is set only when the stop returns normally; an exception from
// it leaves the flag false and the wait times out.
rt::JoinHandle<void> start_stop(rt::Runtime& runtime, FakeRuntime r, std::atomic<bool>& done) {
  return rt::spawn(runtime.executor(), [r = std::move(r), &done]() mutable -> rt::Task<void> {
    co_await stop_background_task(std::move(r));
    done = true;
  });
}

TEST(StopBackgroundTask, WithoutWorkerFinishesAtOnce) {
  rt::Runtime runtime(2);
  FakeRuntime r;
  const auto token = r.token;
  std::weak_ptr<int> router = r.router;
  runtime.block_on(stop_background_task(std::move(r)));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(router.expired());
}

TEST(StopBackgroundTask, WaitsForAWorkerThatEndsOnTheToken) {
  rt::Runtime runtime(2);
  FakeRuntime r;
  std::atomic<bool> worker_ended = false;
  // The 50 ms after the signal separate a stop that waits for the worker from one that only
  // cancels the token: the latter would return with worker_ended still false.
  r.worker = rt::spawn(runtime.executor(), [t = r.token, &worker_ended]() -> rt::Task<void> {
    co_await t.cancelled();
    co_await rt::sleep(50ms);  // some cleanup after the signal
    worker_ended = true;
  });
  const auto worker = *r.worker;
  runtime.block_on(stop_background_task(std::move(r)));
  EXPECT_TRUE(worker_ended);
  EXPECT_TRUE(worker.is_finished());
}

TEST(StopBackgroundTask, FailedOrCancelledWorkerDoesNotFailTheStop) {
  rt::Runtime runtime(2);
  for (bool abort_it : {false, true}) {
    FakeRuntime r;
    if (abort_it) {
      // Cancelled by the runtime before the stop: it never sees the token.
      r.worker = rt::spawn(runtime.executor(), []() -> rt::Task<void> { co_await rt::sleep(1h); });
      r.worker->abort();
    } else {
      // This worker does see the token and then ends with an exception, so the failure arises
      // while the stop is already waiting for it.
      r.worker = rt::spawn(runtime.executor(), [t = r.token]() -> rt::Task<void> {
        co_await t.cancelled();
        throw std::runtime_error("worker failed while stopping");
      });
    }
    std::weak_ptr<int> router = r.router;
    std::atomic<bool> done = false;
    auto stopper = start_stop(runtime, std::move(r), done);
    EXPECT_TRUE(wait_for(done, 2s)) << abort_it;
    EXPECT_TRUE(router.expired());
    (void)runtime.block_on(stopper.join());
  }
}

TEST(StopBackgroundTask, AHungWorkerKeepsTheStopWaiting) {
  rt::Runtime runtime(2);
  FakeRuntime r;
  rt::CancellationToken release;  // only the test ends the worker
  r.worker = rt::spawn(runtime.executor(),
                       [release]() -> rt::Task<void> { co_await release.cancelled(); });
  const auto token = r.token;
  std::weak_ptr<int> router = r.router;
  std::atomic<bool> done = false;
  auto stopper = start_stop(runtime, std::move(r), done);
  // The wait is expected to run out: the stop does not give up on the worker within 300 ms. The
  // token is cancelled by then, which shows that the signal goes out before the wait.
  EXPECT_FALSE(wait_for(done, 300ms));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(router.expired());  // released only after the worker ended
  release.cancel();
  EXPECT_TRUE(wait_for(done, 2s));
  EXPECT_TRUE(router.expired());
  (void)runtime.block_on(stopper.join());
}

TEST(StopBackgroundTask, AlreadyCancelledTokenAndFinishedWorker) {
  rt::Runtime runtime(2);
  rt::CancellationToken token;
  token.cancel();
  auto worker = rt::spawn(runtime.executor(), []() -> rt::Task<void> { co_return; });
  (void)runtime.block_on(worker.join());
  // The worker has already ended and been joined once, so the stop must cope with a finished task
  // and a token that is cancelled already.
  runtime.block_on(stop_background_task(token, worker));
  runtime.block_on(stop_background_task(token, std::nullopt));
  EXPECT_TRUE(token.is_cancelled());
}

}  // namespace
}  // namespace broker_core::runtime
