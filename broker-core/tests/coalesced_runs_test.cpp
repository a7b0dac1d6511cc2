// Coalesced runs: one at a time, one follow-up for any number of requests meanwhile, and a job
// that ends at once (inside the spawn) never holds up the request that started it.
#include "broker-core/src/runtime/coalesced_runs.h"

#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace broker_core::runtime {
namespace {

namespace rt = foundation::runtime;

bool eventually(const std::function<bool()>& f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(CoalescedRuns, AJobThatEndsAtOnceLetsEveryRequestStartANewRun) {
  rt::Runtime runtime(2);
  std::atomic<int> runs{0};
  CoalescedRuns::Job job = [&runs](const CoalescedRuns::FollowUpDue&) -> rt::Task<void> {
    ++runs;
    co_return;
  };
  // Requested from inside the runtime, where the spawn may run the job before it returns.
  auto coalesced =
      runtime.block_on([](CoalescedRuns::Job j) -> rt::Task<std::shared_ptr<CoalescedRuns>> {
        auto made = std::make_shared<CoalescedRuns>(co_await rt::asio::this_coro::executor, "job",
                                                    std::move(j));
        for (int i = 0; i < 3; ++i) made->request();
        co_return made;
      }(job));
  ASSERT_TRUE(eventually([&] { return !coalesced->running(); }));
  runtime.block_on(coalesced->stop());
  const auto started = coalesced->started();
  EXPECT_EQ(started, static_cast<std::uint64_t>(runs.load()));
  EXPECT_GE(runs.load(), 1);
}

TEST(CoalescedRuns, RequestsDuringARunLeaveOneFollowUpThatKnowsItIsDue) {
  rt::Runtime runtime(2);
  auto gate = std::make_shared<rt::Notify>();
  std::atomic<int> runs{0};
  std::atomic<int> saw_due{0};
  CoalescedRuns coalesced(runtime.executor(), "job",
                          [&, gate](const CoalescedRuns::FollowUpDue& due) -> rt::Task<void> {
                            const auto seen = gate->epoch();
                            ++runs;
                            if (runs.load() == 1) (void)co_await gate->wait(seen);
                            saw_due += due() ? 1 : 0;
                          });
  coalesced.request();
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  for (int i = 0; i < 20; ++i) coalesced.request();
  gate->notify_all();
  ASSERT_TRUE(eventually([&] { return !coalesced.running(); }));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(coalesced.started(), 2u);
  EXPECT_EQ(saw_due.load(), 1);  // the first run saw the follow-up due, the follow-up did not
  runtime.block_on(coalesced.stop());
}

}  // namespace
}  // namespace broker_core::runtime
