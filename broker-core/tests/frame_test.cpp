/*
 * Follows a back end from its frame, which holds the task group, token, streams and limiter,
 * through `finish`, which starts the relays and yields a runtime, to `stop_backend`, which runs
 * the stop and reports the tasks it aborted. `finish` consumes the frame, so tests take their
 * handles to the group, streams and tokens before it. The stop deadline runs on a manual clock, so
 * a test can step right up to it. Stop steps run on runtime threads and leave their trace in a
 * list guarded by a mutex.
 */
#include "broker-core/src/runtime/frame.h"

#include "foundation/src/log/log.h"
#include "foundation/src/runtime/monotonic_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace broker_core::runtime {
namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
using namespace std::chrono_literals;

// Never looks at a token, and an hour outlasts the tests, so a stop has to abort it.
rt::Task<void> forever() {
  co_await rt::sleep(1h);
}

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() {
    logs_ = std::make_shared<flog::CaptureSink>();
    // The logger is shared by the whole program, so the destructor has to take this sink out
    // again.
    flog::logger().install(logs_, flog::Filter(flog::Level::Debug));
  }
  ~FrameTest() override { flog::logger().reset(); }

  FrameOptions options() {
    FrameOptions o;
    o.stop_deadline = 2s;
    o.stop_clock = clock_;
    return o;
  }

  // What the stop's steps saw, in order.
  void note(std::string what) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(what));
  }
  // Returns a copy made under the lock, because steps may still be adding notes.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  rt::Runtime rt_{4};
  std::shared_ptr<rt::ManualMonotonicClock> clock_ = std::make_shared<rt::ManualMonotonicClock>();
  // The limiter is built on this token. A complete stop cancels it, while a frame that dies before
  // `finish` leaves it alone.
  rt::CancellationToken front_door_;
  std::shared_ptr<flog::CaptureSink> logs_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A start that spawns two tasks (one ending on the token, one ignoring it) into its frame, then
// fails before its end.
struct FailedStart {
  std::optional<rt::JoinHandle<void>> cooperative;
  std::optional<rt::JoinHandle<void>> stubborn;
  // The group and token handles outlive the frame, which lets the test look at the tasks after the
  // start has failed.
  rt::TaskGroup group;
  rt::CancellationToken token;
};

rt::Task<std::expected<BackendRuntime, std::string>> failing_start(limiter::RateLimiter limiter,
                                                                   FailedStart& out) {
  // A local of the coroutine: it is destroyed when the start returns its error, and that is what
  // cancels the token and closes the group.
  BackendFrame frame(std::move(limiter));
  auto ex = co_await rt::asio::this_coro::executor;
  out.group = frame.tasks();
  out.token = frame.token();
  // The task holds its own copy of the token, since the frame is gone before the task ends.
  out.cooperative = frame.tasks().spawn(
      ex, "feed worker", [t = frame.token()]() -> rt::Task<void> { co_await t.cancelled(); });
  out.stubborn = frame.tasks().spawn(ex, "stubborn job", forever());
  co_return std::unexpected(std::string("failed to open tick storage"));
}

TEST_F(FrameTest, AStartThatFailsAfterTheFrameLeavesNothingRunning) {
  FailedStart started;
  auto result = rt_.block_on(failing_start(limiter::RateLimiter(front_door_), started));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to open tick storage");
  EXPECT_TRUE(started.token.is_cancelled());
  // The tasks may still be winding down when the start returns, so the group is awaited before it
  // is counted.
  ASSERT_TRUE(rt_.block_on(rt::timeout(2s, started.group.idle())));
  EXPECT_EQ(started.group.size(), 0u);
  EXPECT_TRUE(started.group.closed());  // nothing can be spawned into it any more
  ASSERT_TRUE(started.cooperative && started.stubborn);
  // The stubborn task has no way to see the token, so a cancelled join shows that it was aborted.
  EXPECT_TRUE(rt_.block_on(started.stubborn->join()).error().cancelled());
  (void)rt_.block_on(started.cooperative->join());
  EXPECT_FALSE(front_door_.is_cancelled());  // the front door's own waits are not the frame's
}

TEST_F(FrameTest, TheStopRunsTheBackEndsStepsBetweenTheCommonHeadAndTail) {
  BackendFrame frame(limiter::RateLimiter(front_door_), options());
  const auto group = frame.tasks();
  const auto limiter_token = frame.limiter().shutdown_token();
  auto relays_running = [group] {
    auto names = group.running();
    return std::count(names.begin(), names.end(), "market relay") +
           std::count(names.begin(), names.end(), "trading relay");
  };
  BackendStop stop;
  for (const char* name : {"first", "second"}) {
    // Each step notes whether the limiter was already shut down when it ran. `name` points at a
    // string literal, so it stays valid after the loop.
    stop.steps.push_back([this, name, limiter_token]() -> rt::Task<void> {
      note(std::string(name) + (limiter_token.is_cancelled() ? " after limiter" : " before"));
      co_return;
    });
  }
  // Counting the relays here shows that recorders finish while both can still carry events.
  stop.recorders.push_back([this, relays_running]() -> rt::Task<void> {
    note("recorder with " + std::to_string(relays_running()) + " relays");
    co_return;
  });
  stop.stopped = [this] { note("stopped"); };

  auto ex = rt_.executor();
  BackendRuntime runtime = std::move(frame).finish<const void>(ex, {.stop = std::move(stop)});
  EXPECT_EQ(relays_running(), 2);
  EXPECT_TRUE(seen().empty());  // the stop waits for the token

  auto report = rt_.block_on(rt::timeout(5s, stop_backend(std::move(runtime))));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->aborted.empty());
  // The limiter shuts down first, then the steps run in the order they were added, then the
  // recorder, and `stopped` comes last.
  EXPECT_EQ(seen(), (std::vector<std::string>{"first after limiter", "second after limiter",
                                              "recorder with 2 relays", "stopped"}));
  EXPECT_TRUE(front_door_.is_cancelled());
  EXPECT_EQ(group.size(), 0u);
}

TEST_F(FrameTest, TheEndRelaysThroughTheTransformAndHandsOverTheProvider) {
  BackendFrame frame(limiter::RateLimiter(front_door_), options());
  const auto market = frame.market_events();
  const auto trading = frame.trading_events();
  auto market_stream = frame.market_stream().subscribe();
  auto trading_stream = frame.trading_stream().subscribe();
  FrameEnd<const int> end;
  end.snapshot = [](std::uint8_t stream) -> rt::Task<std::vector<nlohmann::json>> {
    co_return std::vector<nlohmann::json>{{{"stream", stream}}};
  };
  // An event mapped to nullopt is dropped; the others get a changed name, so a relayed event can
  // be told from a raw one.
  end.transform = [](const events::Event& e) -> std::optional<nlohmann::json> {
    if (e.event == "position") return std::nullopt;
    return nlohmann::json{{"event", e.event + "!"}};
  };
  end.state = std::make_shared<const int>(7);
  auto runtime = std::move(frame).finish(rt_.executor(), std::move(end));
  EXPECT_EQ(*runtime.state, 7);
  EXPECT_EQ(runtime.stop_deadline, 2s);
  EXPECT_EQ(runtime.stop_clock, clock_);

  // The relays subscribed before `finish` returned: nothing sent now is lost.
  events::publish_event(trading, "position", {});
  events::publish_event(trading, "order", {});
  events::publish_event(market, "quote", {});
  // The position was published first, yet the order is the first to arrive, since the transform
  // dropped the position.
  auto got_trading = rt_.block_on(rt::timeout(2s, trading_stream.recv()));
  ASSERT_TRUE(got_trading && *got_trading);
  EXPECT_EQ((***got_trading)["event"], "order!");
  auto got_market = rt_.block_on(rt::timeout(2s, market_stream.recv()));
  ASSERT_TRUE(got_market && *got_market);
  EXPECT_EQ((***got_market)["event"], "quote!");
  EXPECT_EQ(rt_.block_on(runtime.snapshot_provider(1)),
            (std::vector<nlohmann::json>{{{"stream", 1}}}));

  // The runtime carries the frame's streams and group.
  auto from_runtime = runtime.market_events.subscribe();
  // Sent through the handle taken from the frame and read from the runtime's stream, already
  // transformed.
  events::publish_event(market, "depth", {});
  auto got = rt_.block_on(rt::timeout(2s, from_runtime.recv()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((***got)["event"], "depth!");
  (void)rt_.block_on(stop_backend(std::move(runtime)));
}

TEST_F(FrameTest, TheDeadlineNamesAndAbortsATaskThatIgnoresCancellation) {
  BackendFrame frame(limiter::RateLimiter(front_door_), options());
  auto ex = rt_.executor();
  auto stubborn = frame.tasks().spawn(ex, "stubborn job", forever());
  ASSERT_TRUE(stubborn);
  const auto group = frame.tasks();
  BackendStop stop;
  stop.stopped = [this] { note("stopped"); };
  BackendRuntime runtime = std::move(frame).finish<const void>(ex, {.stop = std::move(stop)});

  // Spawned rather than awaited, because the test has to move the clock while the stop is running.
  auto stopping = rt::spawn(ex, stop_backend(std::move(runtime)));
  // The deadline must be asleep on the clock before any advance, or the time would pass unseen.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  // The kit's stop and the relays end on the token; the deadline has not come.
  for (int i = 0; i < 2000 && group.size() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group.running(), std::vector<std::string>{"stubborn job"});
  // The back end's own part of the stop is finished while the stubborn job still runs.
  EXPECT_EQ(seen(), std::vector<std::string>{"stopped"});
  // One millisecond short of the 2 s deadline the stop still waits; the next advance reaches it.
  clock_->advance(1999ms);
  EXPECT_FALSE(stopping.is_finished());
  clock_->advance(1ms);
  auto report = rt_.block_on(rt::timeout(5s, stopping.join()));
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->aborted, std::vector<std::string>{"stubborn job"});
  EXPECT_TRUE(rt_.block_on(stubborn->join()).error().cancelled());
  std::vector<flog::CaptureSink::Event> warned;
  // The sink also captures lower levels, so the warnings are picked out before they are counted.
  for (auto& e : logs_->events())
    if (e.level == flog::Level::Warn) warned.push_back(e);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "Backend tasks did not stop in time");
  EXPECT_EQ(warned[0].field("tasks"), "stubborn job");
}

TEST_F(FrameTest, MutationsRunInTheGroupWithTheGraceOfTheDeadline) {
  BackendFrame frame(limiter::RateLimiter(front_door_), options());
  const orders::MutationTasks mutations = frame.mutation_tasks();
  // With a stop deadline of 2 s the grace is 1500 ms, which leaves 500 ms before the group's tasks
  // are aborted.
  EXPECT_EQ(mutations.stop_grace, 1500ms);
  EXPECT_EQ(mutations.clock, clock_);
  auto spawned = mutations.tasks.spawn(rt_.executor(), "order place", forever());
  ASSERT_TRUE(spawned);
  EXPECT_EQ(frame.tasks().running(), std::vector<std::string>{"order place"});
  EXPECT_FALSE(mutations.stop.is_cancelled());
  // Mutations hold no separate switch: cancelling the frame's token is seen through their own
  // `stop`.
  frame.token().cancel();
  EXPECT_TRUE(mutations.stop.is_cancelled());
}

}  // namespace
}  // namespace broker_core::runtime
