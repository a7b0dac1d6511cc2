/*
 * Exercises the admission of requests to the two Fyers buckets, one for market data paths and one
 * for the rest. Most tests move a manual clock by hand: they fill a window, start one more
 * request, check that it sleeps, and then step to the exact moment when it may pass. The recorded
 * admission times show what was counted and when. Further tests cover the independence of the
 * buckets, the error texts after a stop, and requests that the broker refuses.
 */
#include "fyers-backend/src/limits/limits.h"

#include "fyers-backend/tests/backend_rig.h"

#include "foundation/src/net/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fyers_test {
namespace {

using fyers_backend::limits::fyers_acquire_rate_limit;
using fyers_backend::limits::FyersLimits;
using Admission = std::expected<void, std::string>;

class FyersBuckets : public ::testing::Test {
 protected:
  // The rate limiter and the limits share one manual clock, so a single step moves both. The
  // limiter gets a token of its own, and cancelling "stop_" therefore acts through the limits
  // alone.
  FyersBuckets()
      : clock_(std::make_shared<rt::ManualMonotonicClock>()),
        start_(clock_->now()),
        limits_(std::make_shared<FyersLimits>(
            broker_core::limiter::RateLimiter(rt::CancellationToken(), clock_), stop_, clock_)) {}

  // One request that is admitted at once (the test fails when it would wait).
  void admit(const std::string& path) {
    // Nothing moves the manual clock during this call, so a request that had to sleep would block
    // for ever. The timeout turns that into a test failure.
    auto done = rt_.block_on(rt::timeout(2s, fyers_acquire_rate_limit(limits_, path)));
    ASSERT_TRUE(done.has_value()) << path << " waited";
    ASSERT_TRUE(done->has_value()) << done->error();
  }
  void admit_times(const std::string& path, int n) {
    for (int i = 0; i < n; ++i) admit(path);
  }
  rt::JoinHandle<Admission> spawn(const std::string& path) {
    return rt::spawn(rt_.executor(), fyers_acquire_rate_limit(limits_, path));
  }
  // The request sleeps on the clock and is still waiting a moment later.
  void expect_sleeping(const rt::JoinHandle<Admission>& handle, std::size_t sleepers = 1) {
    // First waits in real time until enough tasks sleep on the manual clock, then a little longer
    // to catch a request that wakes too early. The count covers each sleeper on the clock, not
    // only this handle, so a test with two waiting requests has to pass 2.
    ASSERT_TRUE(clock_->wait_for_sleepers(sleepers, 2000ms));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(handle.is_finished());
  }
  Admission result(const rt::JoinHandle<Admission>& handle) {
    auto done = rt_.block_on(handle.join());
    if (!done) return std::unexpected(std::string("join failed"));
    return *done;
  }
  // Sets the time as a distance from the start, not from the last step.
  void set(rt::Duration since_start) { clock_->set(start_ + since_start); }
  std::vector<rt::TimePoint> data() const { return limits_->data.admissions(); }
  std::vector<rt::TimePoint> general() const { return limits_->general.admissions(); }

  // Members are initialised in the order of declaration, and the constructor relies on it: the
  // start time is read from the clock, and the limits are built from the clock and the stop token.
  // Moving the limits up would use members that do not exist yet.
  rt::Runtime rt_{2};
  std::shared_ptr<rt::ManualMonotonicClock> clock_;
  rt::TimePoint start_;
  rt::CancellationToken stop_;
  std::shared_ptr<FyersLimits> limits_;
};

TEST(FyersDataPaths, OnlyTheFiveMarketDataPathsMatchedWhole) {
  // A trailing slash, a prefix, a longer path or another letter case makes a path general, and so
  // does the empty string.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/depth", true},        {"/quotes", true},           {"/history", true},
      {"/symbol-token", true}, {"/options-chain-v3", true}, {"/orders/sync", false},
      {"/quotes/", false},     {"/data/quotes", false},     {"/Quotes", false},
      {"/history/x", false},   {"/profile", false},         {"", false},
  };
  for (const auto& [path, data] : cases) {
    EXPECT_EQ(fyers_backend::limits::fyers_is_data_path(path), data) << path;
  }
}

TEST_F(FyersBuckets, TheRequestPastThePerSecondLimitWaitsUntilTheFirstIsOneSecondOld) {
  struct Case {
    std::string path;
    int per_second;
  };
  const std::vector<Case> cases = {
      {"/quotes", 5},           {"/history", 5},      {"/depth", 5},    {"/symbol-token", 5},
      {"/options-chain-v3", 5}, {"/orders/sync", 10}, {"/profile", 10},
  };
  rt::Duration offset{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case starts a minute after the last, so the earlier cases no longer count.
    offset += 61s;
    set(offset);
    // The first request stands alone at the start and the others follow 300 ms later, so the
    // window can be seen to slide. For "/quotes", one is admitted at 0 and four at 300 ms. The
    // sixth arrives at 500 ms, still waits at 999 ms and passes at 1 s, when the first has left
    // the window.
    admit(c.path);
    set(offset + 300ms);
    admit_times(c.path, c.per_second - 1);
    set(offset + 500ms);
    auto next = spawn(c.path);
    expect_sleeping(next);
    set(offset + 999ms);
    expect_sleeping(next);
    set(offset + 1s);
    auto admitted = result(next);
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
    const auto recorded = fyers_backend::limits::fyers_is_data_path(c.path) ? data() : general();
    // The time recorded is that of the admission, 1 s, and not that of the arrival at 500 ms.
    // Later waits are measured from it.
    EXPECT_EQ(recorded.back(), start_ + offset + 1s);
  }
}

TEST_F(FyersBuckets, The51stDataRequestOfAMinuteWaitsForTheOldestOfTheFiftyToBeAMinuteOld) {
  // Ten seconds of five requests each make fifty without breaking the per-second limit. The oldest
  // are from second 0, so the next one can pass at 60 s.
  for (int second = 0; second < 10; ++second) {
    set(std::chrono::seconds(second));
    admit_times("/quotes", 5);
  }
  // The per-second row has room again; the per-minute row is full.
  set(10s);
  auto next = spawn("/quotes");
  expect_sleeping(next);
  set(59s + 999ms);
  expect_sleeping(next);
  set(60s);
  ASSERT_TRUE(result(next).has_value());
  EXPECT_EQ(data().back(), start_ + 60s);
  // Admissions older than a minute are kept, because the daily window still needs them.
  EXPECT_EQ(data().size(), 51u);
}

TEST_F(FyersBuckets, AfterADaysDataAdmissionsTheNextSleepsUntilTheOldestIsADayOld) {
  // 5,000 admissions, as fast as the per-second and per-minute rows allow.
  for (int minute = 0; minute < 100; ++minute) {
    // Each minute takes 50 requests in its first ten seconds, and 100 such minutes give 5,000. At
    // minute 100 the five from the start of minute 99 are exactly a minute old, so the shorter
    // windows have room and only the daily one holds the request back.
    for (int second = 0; second < 10; ++second) {
      set(std::chrono::minutes(minute) + std::chrono::seconds(second));
      admit_times("/history", 5);
    }
  }
  ASSERT_EQ(data().size(), 5000u);
  set(100min);
  auto next = spawn("/history");
  expect_sleeping(next);
  set(24h - 1ms);
  expect_sleeping(next);
  set(24h);
  ASSERT_TRUE(result(next).has_value());
  // The five admitted at the start are forgotten, and the new one is recorded.
  EXPECT_EQ(data().size(), 4996u);
  // Of 5,000 entries the five from the start are dropped and one is added, which leaves 4,996. The
  // oldest is now from second 1.
  EXPECT_EQ(data().front(), start_ + 1s);
  EXPECT_EQ(data().back(), start_ + 24h);
}

TEST_F(FyersBuckets, DataAndGeneralRequestsNeverWaitForEachOther) {
  admit_times("/quotes", 5);
  auto quotes = spawn("/quotes");
  expect_sleeping(quotes);
  // The data bucket's lock is held by a sleeper; the general bucket does not care.
  admit("/orders/sync");
  // With the one admitted above, these nine fill the general limit of ten per second, so the next
  // general request has to sleep as well.
  admit_times("/orders/sync", 9);
  auto order = spawn("/orders/sync");
  // The data request is still asleep on the same clock, so two sleepers are expected.
  expect_sleeping(order, 2);
  // And the data sleeper does not wait for the general one.
  set(1s);
  ASSERT_TRUE(result(quotes).has_value());
  ASSERT_TRUE(result(order).has_value());
}

TEST_F(FyersBuckets, StoppingGivesTheSleeperAndTheQueuedRequestsTheirTexts) {
  admit_times("/quotes", 5);
  auto sleeper = spawn("/quotes");
  expect_sleeping(sleeper);
  std::vector<rt::JoinHandle<Admission>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(spawn("/quotes"));
  // The queued requests wait behind the sleeper and not on the clock, so there is no sleeper count
  // to wait for. A short real pause gives them time to queue up.
  std::this_thread::sleep_for(30ms);
  for (const auto& q : queued) EXPECT_FALSE(q.is_finished());
  stop_.cancel();
  auto slept = result(sleeper);
  ASSERT_FALSE(slept.has_value());
  EXPECT_EQ(slept.error(), "Fyers queued request cancelled");
  // The text tells how far a request had come: the one asleep on the clock was cancelled while
  // queued, and those behind it never had their turn.
  for (const auto& q : queued) {
    auto r = result(q);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Fyers request cancelled before dispatch");
  }
  // A request after the stop never gets in either, in both buckets; nothing more is recorded.
  for (const char* path : {"/quotes", "/orders/sync"}) {
    auto late = result(spawn(path));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "Fyers request cancelled before dispatch");
  }
  // Only the five requests admitted at the start are on record. A cancelled one leaves no entry.
  EXPECT_EQ(data().size(), 5u);
  EXPECT_TRUE(general().empty());
}

// A request the broker refused was admitted all the same: it counts in every window.
TEST_F(FyersRig, ARequestTheBrokerRefusedStillCounts) {
  fake_.on_rest("GET", "/data/quotes",
                testing::fakes::fyers::fyers_error(-300, "Invalid symbol provided", 400));
  fake_.accept_access_token("tok");
  auto http = foundation::net::HttpClient::create();
  ASSERT_TRUE(http.has_value());
  const auto limits = client().limits;
  for (int i = 0; i < 5; ++i) {
    // Admission and sending are separate steps, and the slot is taken before the broker answers.
    // The five answers with status 400 therefore give nothing back, and the sixth request has to
    // sleep.
    ASSERT_TRUE(rt_.block_on(fyers_acquire_rate_limit(limits, "/quotes")).has_value());
    auto request = foundation::net::HttpRequest::get(fake_.data_url() + "/quotes?symbols=NSE:X");
    request.header("Authorization", fake_.account().app_id + ":tok");
    auto answer = rt_.block_on(http->send(std::move(request)));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
  }
  auto sixth = rt::spawn(rt_.executor(), fyers_acquire_rate_limit(limits, "/quotes"));
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 2000ms));
  EXPECT_FALSE(sixth.is_finished());
  // The clock has not moved since the first admission, so one second is enough to free the window.
  steady_->advance(1s);
  auto admitted = rt_.block_on(sixth.join());
  ASSERT_TRUE(admitted.has_value());
  EXPECT_TRUE(admitted->has_value());
  // The sixth request is only admitted and never sent, so the broker has seen five calls.
  EXPECT_EQ(fake_.rest_calls("/data/quotes").size(), 5u);
}

}  // namespace
}  // namespace fyers_test
