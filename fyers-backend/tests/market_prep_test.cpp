// The Fyers market preparation, the chain refresh and the reconnect pause, against the fake
// Fyers (which serves no symbol master and no chain: every load and fetch fails and is reported).
#include "fyers-backend/src/feeds/market_prep.h"

#include "fyers-backend/src/state/publish.h"
#include "fyers-backend/tests/market_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fyers_test {
namespace market_prep_test {

using fyers_backend::feeds::fyers_pause_or_stop;
using fyers_backend::feeds::fyers_prepare_market;
using fyers_backend::feeds::fyers_refresh_option_chain;
using nlohmann::json;

// Requests on this path are what chain_fetches() counts, so a failed fetch counts as well.
constexpr const char* kChainPath = "/data/options-chain-v3";
// The form trading_events() gives an event: its name, a space, then its data dumped with sorted
// keys, so whole strings can be compared.
constexpr const char* kExpired =
    R"(sync_status {"error":"Fyers session expired. Sign in again.","synced":false,"synchronizing":false})";

class FyersMarketPrep : public FyersRig {
 protected:
  // Both receivers subscribe before a test starts a task, so nothing the tasks publish is missed.
  FyersMarketPrep()
      : market_(state().market_events.subscribe()), trading_(state().trading_events.subscribe()) {
    install_catalog(
        {fyers_test::index_record(1, "NIFTY"), option_record(101, "NIFTY", "2026-03-10", 22000)});
  }
  // The preparation's callback writes mu_ and reports_ through this, so the tasks are cancelled
  // and joined here, before the members are destroyed.
  ~FyersMarketPrep() override {
    stop_.cancel();
    for (auto& task : running_) (void)rt_.block_on(rt::timeout(5s, task.join()));
  }

  void select(std::vector<json> chains) {
    std::lock_guard lock(state().chain_subscriptions_mu);
    state().chain_subscriptions = std::move(chains);
  }
  // The callback runs on the executor while the test thread reads, hence mu_ around reports_ on
  // both sides.
  void start_prepare() {
    running_.push_back(rt::spawn(rt_.executor(), fyers_prepare_market(state_, [this](bool ok) {
                                   std::lock_guard lock(mu_);
                                   reports_.push_back(ok);
                                 })));
  }
  void start_refresh() {
    running_.push_back(rt::spawn(rt_.executor(), fyers_refresh_option_chain(state_)));
  }
  std::vector<bool> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::size_t chain_fetches() { return fake_.rest_calls(kChainPath).size(); }
  std::size_t master_requests() {
    const auto all = fake_.server().requests();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& r) {
      return r.path().starts_with("/sym_details/");
    }));
  }
  // Moves what has arrived into trading_seen_ and returns the whole history, so it can be polled
  // repeatedly and a later size of 1 proves that no second event came.
  std::vector<std::string> trading_events() {
    while (auto e = trading_.try_recv())
      trading_seen_.push_back((*e)->event + " " + (*e)->data.dump());
    return trading_seen_;
  }
  // Cumulative like trading_events(): other market events are dropped and the count carries over
  // between calls.
  std::size_t notifications() {
    while (auto e = market_.try_recv()) {
      if ((*e)->event == "notification") ++notifications_;
    }
    return notifications_;
  }
  // Lets the preparation's 1 s wait pass once it sleeps.
  void next_second() {
    // The clock is moved only once a task sleeps on it; an advance made earlier would not count
    // towards that sleep.
    ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
    steady_->advance(1s);
  }

  broker_core::events::EventReceiver market_;
  broker_core::events::EventReceiver trading_;
  std::vector<std::string> trading_seen_;
  std::size_t notifications_ = 0;
  std::mutex mu_;
  std::vector<bool> reports_;
  std::vector<rt::JoinHandle<void>> running_;
};

// The same chain twice on purpose: each entry is fetched on its own, so one pass over the list
// counts as two fetches.
const std::vector<json> kTwoChains = {json{{"expiry", "2026-03-10"}, {"underlying", "NIFTY"}},
                                      json{{"expiry", "2026-03-10"}, {"underlying", "NIFTY"}}};

TEST_F(FyersMarketPrep, OneSignInIsPreparedOnceAndASignOutDisarmsOnce) {
  select(kTwoChains);
  start_prepare();
  // A sleeper means the preparation has already looked for a session, found none and gone to wait.
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
  EXPECT_TRUE(reports().empty()) << "nothing without a session";
  const auto generation = state().feed_generation.epoch();
  store_session();
  next_second();
  // The epoch is the only thing polled for. The report and the request counts are then checked
  // directly, which relies on the feed change coming after them.
  ASSERT_TRUE(eventually([&] { return state().feed_generation.epoch() != generation; }));
  EXPECT_EQ(reports(), std::vector<bool>{true});
  EXPECT_EQ(master_requests(), 1u) << "one load, which stops at its first failed master";
  EXPECT_EQ(chain_fetches(), 2u) << "the first chain's failure does not stop the second";
  EXPECT_EQ(state().feed_generation.epoch(), generation + 1);
  // Three notifications: one for the failed load and one for each of the two failed chain fetches.
  ASSERT_TRUE(eventually([&] { return notifications() == 3u; }));
  // The same sign-in is left alone.
  for (int i = 0; i < 3; ++i) next_second();
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(chain_fetches(), 2u);

  // Marks both feeds live and trading synced, so that the sign-out has something to reset.
  state().market_feed_live.store(true);
  state().order_feed_live.store(true);
  {
    std::lock_guard lock(state().trading_mu);
    state().trading.synced = true;
  }
  rt_.block_on(fyers_backend::state::fyers_clear_session(state_->client));
  next_second();
  ASSERT_TRUE(eventually([&] { return reports().size() == 2u; }));
  EXPECT_EQ(reports(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(eventually([&] { return !trading_events().empty(); }));
  EXPECT_EQ(trading_events(), std::vector<std::string>{kExpired});
  EXPECT_FALSE(state().market_feed_live.load());
  EXPECT_FALSE(state().order_feed_live.load());
  {
    std::lock_guard lock(state().trading_mu);
    EXPECT_FALSE(state().trading.synced);
  }
  // Three more seconds signed out must add neither a report nor a trading event.
  for (int i = 0; i < 3; ++i) next_second();
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_EQ(trading_events().size(), 1u);
  // Signing in again prepares again.
  store_session("second-token");
  next_second();
  // Two fetches from the first sign-in and two from this one make four.
  ASSERT_TRUE(eventually([&] { return reports().size() == 3u && chain_fetches() == 4u; }));
}

TEST_F(FyersMarketPrep, ThePreparedSignInWakesTheRefreshWhichFetchesTheChainsAgain) {
  select(kTwoChains);
  start_refresh();
  start_prepare();
  // Both tasks must be asleep first. The 1 s advance then ends the preparation's wait but not the
  // refresh's 30 s tick, so only the feed change can wake the refresh.
  ASSERT_TRUE(steady_->wait_for_sleepers(2, 5s));
  EXPECT_EQ(chain_fetches(), 0u);
  store_session();
  steady_->advance(1s);
  // Two fetches by the preparation and two by the refresh it wakes.
  ASSERT_TRUE(eventually([&] { return chain_fetches() == 4u; })) << chain_fetches();
  // A real pause, in which a surplus fetch would have time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(chain_fetches(), 4u);
  EXPECT_EQ(reports(), std::vector<bool>{true});
}

TEST_F(FyersMarketPrep, TheRefreshFetchesOnItsTickAndOnEveryFeedChangeOnlyWithASession) {
  select(kTwoChains);
  start_refresh();
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(chain_fetches(), 0u) << "without a session";
  store_session();
  state().feed_generation.notify_all();
  ASSERT_TRUE(eventually([&] { return chain_fetches() == 2u; }));
  steady_->advance(30s);
  ASSERT_TRUE(eventually([&] { return chain_fetches() == 4u; }));
  // With an empty list, both ways of waking the refresh are tried again and the count must stay at
  // four.
  select({});
  state().feed_generation.notify_all();
  steady_->advance(30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(chain_fetches(), 4u) << "no chain selected: nothing fetched";
}

TEST_F(FyersMarketPrep, ThePauseLasts3sAndEndsAtOnceOnShutdown) {
  auto pausing = rt::spawn(rt_.executor(), fyers_pause_or_stop(state_));
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
  // Stops 1 ms short of the 3 s; the further 1 ms below completes it.
  steady_->advance(2999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pausing.is_finished());
  steady_->advance(1ms);
  auto slept = rt_.block_on(rt::timeout(5s, pausing.join()));
  // The outer optional is empty on a timeout and the inner result fails if the task gave no value;
  // the bool beneath is the pause's own answer.
  ASSERT_TRUE(slept && *slept);
  // False says the pause ran its full length, true that shutdown cut it short.
  EXPECT_FALSE(**slept);
  auto stopping = rt::spawn(rt_.executor(), fyers_pause_or_stop(state_));
  // Waiting for the sleeper makes the cancel hit a pause in progress. The clock is not moved
  // again, so only the cancel can end it.
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
  stop_.cancel();
  auto stopped = rt_.block_on(rt::timeout(1s, stopping.join()));
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_TRUE(**stopped);
}

}  // namespace market_prep_test
}  // namespace fyers_test
