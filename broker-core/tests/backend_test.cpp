/*
 * Checks how a back end's runtime record ends, by a stop or by plain release. The fixture builds a
 * record with one task that heeds the token and, on request, one that does not, and puts the
 * stop's deadline on a manual clock, so each test decides when time passes. Warnings are read back
 * from a capturing log sink. The last test checks the grace derived from a stop deadline by
 * itself.
 */
#include "broker-core/src/runtime/backend.h"

#include "foundation/src/log/log.h"
#include "foundation/src/runtime/monotonic_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace broker_core::runtime {
namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
using namespace std::chrono_literals;

class BackendRuntimeTest : public ::testing::Test {
 protected:
  // The sink goes into the shared logger, so the destructor must reset it or later tests would
  // keep logging into this one.
  BackendRuntimeTest() {
    logs_ = std::make_shared<flog::CaptureSink>();
    flog::logger().install(logs_, flog::Filter(flog::Level::Debug));
  }
  ~BackendRuntimeTest() override { flog::logger().reset(); }

  std::vector<flog::CaptureSink::Event> warnings() const {
    std::vector<flog::CaptureSink::Event> out;
    for (auto& e : logs_->events())
      if (e.level == flog::Level::Warn) out.push_back(e);
    return out;
  }

  // A runtime whose group holds one task that ends on the token and, with `stubborn`, one that
  // never looks at it.
  BackendRuntime backend(bool stubborn) {
    BackendRuntime r;
    r.stop_clock = clock_;
    auto ex = rt_.executor();
    cooperative_ = r.tasks.spawn(ex, "market relay",
                                 [t = r.token]() -> rt::Task<void> { co_await t.cancelled(); });
    // This sleep is not on `clock_`, so advancing the manual clock cannot end it; within a test
    // only an abort does.
    if (stubborn) {
      (void)r.tasks.spawn(ex, "stubborn worker",
                          []() -> rt::Task<void> { co_await rt::sleep(1h); });
    }
    return r;
  }

  rt::Runtime rt_{4};
  std::optional<rt::JoinHandle<void>> cooperative_;
  std::shared_ptr<rt::ManualMonotonicClock> clock_ = std::make_shared<rt::ManualMonotonicClock>();
  std::shared_ptr<flog::CaptureSink> logs_;
};

TEST_F(BackendRuntimeTest, ACooperatingBackEndStopsWithoutWaitingForTheDeadline) {
  BackendRuntime r = backend(false);
  // The record is moved into the stop, so copies of its token and group are kept; they share state
  // with the originals and show what the stop did.
  const auto token = r.token;
  const auto group = r.tasks;
  // The clock never moves, so only the tasks' ends can finish the stop.
  StopReport report = rt_.block_on(stop_backend(std::move(r)));
  EXPECT_TRUE(report.aborted.empty());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(BackendRuntimeTest, ATaskIgnoringTheStopIsAbortedAtTheDeadlineAndNamedInOneWarning) {
  BackendRuntime r = backend(true);
  r.stop_deadline = 2s;
  const auto group = r.tasks;
  auto stop = rt::spawn(rt_.executor(), stop_backend(std::move(r)));
  // The stop must already be sleeping on its deadline before the clock moves; otherwise the
  // advance could come first and the 2 s be counted from a later start.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  ASSERT_TRUE(rt_.block_on(cooperative_->join()).has_value());  // it ended on the token
  // One millisecond short of the 2 s deadline the stop must still be waiting; the next advance
  // reaches it exactly.
  clock_->advance(1999ms);
  EXPECT_FALSE(stop.is_finished());
  EXPECT_EQ(group.running(), std::vector<std::string>{"stubborn worker"});
  clock_->advance(1ms);
  auto report = rt_.block_on(stop.join());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->aborted, std::vector<std::string>{"stubborn worker"});
  rt_.block_on(group.idle());
  auto warned = warnings();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "Backend tasks did not stop in time");
  EXPECT_EQ(warned[0].field("tasks"), "stubborn worker");
}

TEST_F(BackendRuntimeTest, ReleasingWithoutAStopCancelsAndAbortsEverything) {
  rt::TaskGroup group;
  rt::CancellationToken token;
  {
    BackendRuntime r = backend(true);
    group = r.tasks;
    token = r.token;
    BackendRuntime moved = std::move(r);  // the moved-from record releases nothing
    EXPECT_FALSE(token.is_cancelled());
  }
  EXPECT_TRUE(token.is_cancelled());
  // The stubborn task would sleep for an hour, so the group falling idle promptly shows that it
  // was aborted, as the cancelled token alone does not end it.
  rt_.block_on(group.idle());
  EXPECT_TRUE(group.closed());
}

TEST(MutationStopGrace, EndsBeforeTheStopDeadline) {
  struct Case {
    rt::Duration deadline;
    rt::Duration grace;
  };
  for (const Case& c : {Case{5s, 4500ms}, Case{1s, 500ms}, Case{500ms, 0ms}, Case{100ms, 0ms}}) {
    EXPECT_EQ(mutation_stop_grace(c.deadline), c.grace);
  }
}

}  // namespace
}  // namespace broker_core::runtime
