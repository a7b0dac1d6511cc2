#include "broker-core/src/runtime/reconnect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace broker_core::runtime {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;

// The pause before each attempt and the round each failed attempt completed, attempt by attempt.
struct Step {
  rt::Duration pause;
  std::optional<std::uint64_t> round_done;
};

std::vector<Step> run(ReconnectPolicy policy, std::size_t attempts) {
  ReconnectSchedule schedule(policy);
  std::vector<Step> steps;
  for (std::size_t i = 0; i < attempts; ++i) {
    const auto pause = schedule.next_delay();
    steps.push_back({pause, schedule.failed()});
  }
  return steps;
}

TEST(ReconnectSchedule, RoundsOfFiveThenABackOffDoublingToTheCapAndNoEnd) {
  const auto steps = run({}, 35);
  ASSERT_EQ(steps.size(), 35u);
  // Round r waits 5 s x 2^r, at most 60 s, before each of its five attempts.
  const std::vector<rt::Duration> per_round = {5s, 10s, 20s, 40s, 60s, 60s, 60s};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].pause, per_round[i / 5]);
    if (i % 5 == 4) {
      EXPECT_EQ(steps[i].round_done, i / 5 + 1);  // one report per round
    } else {
      EXPECT_EQ(steps[i].round_done, std::nullopt);
    }
  }
}

TEST(ReconnectSchedule, PoliciesOfOtherShapes) {
  struct Case {
    const char* name;
    ReconnectPolicy policy;
    std::vector<rt::Duration> pauses;           // of the first attempts
    std::vector<std::uint64_t> rounds_done_at;  // attempt indexes that complete a round
  };
  const std::vector<Case> cases = {
      {"one attempt a round", {1, 1s, 4s}, {1s, 2s, 4s, 4s}, {0, 1, 2, 3}},
      {"a cap below the delay keeps the delay", {2, 5s, 1s}, {5s, 5s, 5s, 5s}, {1, 3}},
      {"a cap that is not a power of two", {1, 3s, 10s}, {3s, 6s, 10s, 10s}, {0, 1, 2, 3}},
      {"no attempts counts as one", {0, 1s, 2s}, {1s, 2s, 2s}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto steps = run(c.policy, c.pauses.size());
    std::vector<std::uint64_t> done_at;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].pause, c.pauses[i]) << i;
      if (steps[i].round_done) done_at.push_back(i);
    }
    EXPECT_EQ(done_at, c.rounds_done_at);
  }
}

TEST(ReconnectSchedule, AResetStartsAgainAtTheFirstRound) {
  ReconnectSchedule schedule;
  for (int i = 0; i < 12; ++i) (void)schedule.failed();
  EXPECT_EQ(schedule.rounds(), 2u);
  EXPECT_EQ(schedule.next_delay(), 20s);
  schedule.reset();
  EXPECT_EQ(schedule.rounds(), 0u);
  EXPECT_EQ(schedule.next_delay(), 5s);
  // The attempts of the unfinished round are forgotten too.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(schedule.failed(), std::nullopt);
  EXPECT_EQ(schedule.failed(), 1u);
}

// A pause of an hour on `wake`, in a task of its own.
rt::JoinHandle<bool> hour_long_pause(rt::Runtime& runtime, rt::Notify& wake, std::uint64_t seen) {
  return rt::spawn(runtime.executor(), [&wake, seen]() -> rt::Task<bool> {
    co_return co_await pause_until_woken(wake, seen, std::chrono::steady_clock::now() + 1h);
  });
}

TEST(PauseUntilWoken, EndsAtTheDeadlineOrAtOnceWhenWoken) {
  rt::Runtime runtime(2);
  rt::Notify wake;
  // A deadline already passed: not woken, no wait.
  EXPECT_FALSE(runtime.block_on(
      pause_until_woken(wake, wake.epoch(), std::chrono::steady_clock::now() - 1s)));
  // Woken before the pause began: at once.
  const auto seen = wake.epoch();
  wake.notify_all();
  EXPECT_TRUE(
      runtime.block_on(pause_until_woken(wake, seen, std::chrono::steady_clock::now() + 1h)));
  // Woken during the pause: long before its hour is up.
  auto paused = hour_long_pause(runtime, wake, wake.epoch());
  wake.notify_all();
  auto woken = runtime.block_on(paused.join());
  ASSERT_TRUE(woken);
  EXPECT_TRUE(*woken);
}

TEST(PauseUntilWoken, AnAbortedPauseEndsItsTask) {
  rt::Runtime runtime(2);
  rt::Notify wake;
  auto paused = hour_long_pause(runtime, wake, wake.epoch());
  paused.abort();
  auto ended = runtime.block_on(paused.join());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().cancelled());
}

}  // namespace
}  // namespace broker_core::runtime
