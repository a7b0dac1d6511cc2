// The Fyers market socket against the fake HSM socket over real sockets, with manual clocks.
#include "fyers-backend/src/feeds/market_socket.h"

#include "foundation/src/log/log.h"

#include "fyers-backend/src/state/publish.h"
#include "fyers-backend/tests/market_rig.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_hsm.h"
#include "testing/fakes/fyers/fake_symbol_master.h"
#include "testing/fakes/fyers/hsm_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fyers_test {
namespace market_socket_test {

namespace fake = testing::fakes::fyers;
namespace flog = foundation::log;
using fyers_backend::feeds::fyers_run_market_socket;

// Expected event texts have the form events() builds: the name, a space, then the JSON as dump()
// prints it. By default nlohmann::json prints object keys in alphabetical order without spaces, so
// "connected" has to stand before "status" here.
constexpr const char* kConnected = R"(connection_status {"connected":true,"status":"Connected"})";
constexpr const char* kWaiting =
    R"(connection_status {"connected":false,"status":"Waiting for Fyers market feed"})";
constexpr const char* kKey = "test-hsm-key";
constexpr std::uint32_t kIndex = 1;
// Message types as the fake records them; the tests pass these numbers to received() and
// wait_for_received() to pick out one kind of message.
constexpr std::uint8_t kLogin = 1;
constexpr std::uint8_t kAck = 3;
constexpr std::uint8_t kSubscribe = 4;
constexpr std::uint8_t kUnsubscribe = 5;
constexpr std::uint8_t kMode = 12;

// An option whose feed token gives the topic "sf|nse_fo|<token>".
Instrument feed_option(std::uint32_t token) {
  Instrument r = option_record(token, "NIFTY", "2026-03-26", 20000.0 + token);
  // The topic takes the digits after the fixed prefix. Token 101 gives "1011000000101", and the
  // tests then expect "sf|nse_fo|101" and "dp|nse_fo|101".
  r.fy_token = "1011000000" + std::to_string(token);
  return r;
}

std::string stock_topic(std::uint32_t token) {
  return "sf|nse_fo|" + std::to_string(token);
}

// Fixture that runs the real feed task against the fake peer. A test stores a session and pins,
// calls start(), then steers the feed through hsm_ and the manual clocks, and reads the result
// from the published events, the quotes and the last error. The feed runs on its own executor, so
// results are polled with eventually() rather than read straight after an action.
class FyersMarketSocket : public FyersRig {
 protected:
  // The event subscription is taken here, before a test can call start(), so the first status the
  // feed publishes is already caught.
  FyersMarketSocket() : hsm_(fake_), market_(state().market_events.subscribe()) {
    fake_.accept_hsm_key(kKey);
    std::vector<Instrument> records = {fyers_test::index_record(kIndex, "NIFTY")};
    // The catalog holds the index and 200 options, tokens 101 to 300. Pins in the tests refer to
    // these unless a test installs its own catalog.
    for (std::uint32_t t = 101; t <= 300; ++t) records.push_back(feed_option(t));
    install_catalog(std::move(records));
  }
  // The feed has to end before the fake peer and the receiver are destroyed, so it is cancelled
  // and then joined for up to 5 s. A test that has joined the feed itself resets running_, and the
  // join is skipped.
  ~FyersMarketSocket() override {
    stop_.cancel();
    if (running_) (void)rt_.block_on(rt::timeout(5s, running_->join()));
  }

  void start() { running_ = rt::spawn(rt_.executor(), fyers_run_market_socket(state_)); }

  // Replaces the whole pin set under "test", so dropping a token from the argument unpins it. The
  // lock is released before the notification, so that a woken feed can take pins_mu at once.
  void pin(std::set<std::uint32_t> tokens) {
    {
      std::lock_guard lock(state().pins_mu);
      state().pins["test"] = std::move(tokens);
    }
    state().feed_generation.notify_all();
  }

  // Every market event so far, as "name data" texts.
  const std::vector<std::string>& events() {
    while (auto e = market_.try_recv()) seen_.push_back((*e)->event + " " + (*e)->data.dump());
    return seen_;
  }
  // Counts over the whole test so far, as seen_ is not cleared between calls. Tests that care
  // about one step take the count before it, or expect a running total.
  std::size_t count(const std::string& text) {
    const auto& all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }
  // Callers end the prefix with the space that follows the event name, so "market_data " cannot
  // match a longer name.
  std::size_t count_prefix(const std::string& prefix) {
    const auto& all = events();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const auto& e) { return e.starts_with(prefix); }));
  }
  // Succeeds at n or more, so it does not show that nothing extra was published; tests that need
  // an exact number check count() as well.
  bool eventually_count(const std::string& text, std::size_t n) {
    return eventually([&] { return count(text) >= n; });
  }
  std::string last_error() { return fyers_backend::state::fyers_last_error(state()); }
  // Empties the text so that a later wait on last_error() has to see a new report and cannot be
  // met by the previous one.
  void last_error_reset() {
    std::lock_guard lock(state().last_error_mu);
    state().last_error.clear();
  }
  bool fresh(std::uint32_t token) {
    std::lock_guard lock(state().quotes_mu);
    return state().quotes.is_quote_fresh(token);
  }
  // Gives nullopt when the token has had no tick. The price is copied out while quotes_mu is held,
  // because the tick pointer leads into the guarded quotes.
  std::optional<double> price(std::uint32_t token) {
    std::lock_guard lock(state().quotes_mu);
    const auto* tick = state().quotes.tick(token);
    if (tick == nullptr) return std::nullopt;
    return tick->last_price;
  }

  // Lets the pause after a teardown pass once the feed waits in it.
  void next_attempt() {
    // The feed must already be sleeping when the manual clock moves. If the clock moved first, a
    // sleep begun afterwards would count its 3 s from the later time, and the attempt would not
    // come.
    ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
    steady_->advance(3s);
  }

  // Started with the pins and live: "Connected" published `n` times in all.
  void connected(std::size_t n = 1) {
    // A fatal assertion in a helper leaves the helper but not the test, so the events and the last
    // error are printed here to explain the failures that may follow.
    ASSERT_TRUE(eventually_count(kConnected, n))
        << testing::PrintToString(events()) << last_error();
  }

  fake::FakeHsm hsm_;
  broker_core::events::EventReceiver market_;
  // Everything drained from market_ so far. A receiver hands out an event once, so the texts are
  // kept here for repeated counting.
  std::vector<std::string> seen_;
  // Empty before start() and after a test has joined the feed and reset it; the destructor relies
  // on that.
  std::optional<rt::JoinHandle<void>> running_;
};

// The waiting status is expected at 0, 3 and 6 s of manual time, and the peer must have seen no
// session at the end.
TEST_F(FyersMarketSocket, WithoutASessionTheWaitingStatusComesEvery3sAndNothingConnects) {
  start();
  ASSERT_TRUE(eventually_count(kWaiting, 1));
  for (std::size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
    // This sleep is real time while the manual clock stands still. A feed that did not wait for
    // the clock would publish again here and break the count below.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count(kWaiting), n - 1);
    next_attempt();
    ASSERT_TRUE(eventually_count(kWaiting, n));
  }
  EXPECT_EQ(hsm_.sessions(), 0u);
  EXPECT_EQ(last_error(), "");
}

// Holds back the peer's answers to see what the feed sends before it has them. Login and mode go
// out together, the subscriptions wait for those two answers, and "Connected" waits for the
// answers to all three subscription frames.
TEST_F(FyersMarketSocket, LoginAndModeGoFirstThenFramesOf100And50AndConnectedAfterTheLastAnswer) {
  std::vector<Instrument> options;  // no index: 125 options are 250 topics
  for (std::uint32_t t = 101; t <= 225; ++t) options.push_back(feed_option(t));
  // Replaces the fixture's catalog. Without an index the total is exactly 250 topics, which split
  // into frames of 100, 100 and 50.
  install_catalog(std::move(options));
  std::set<std::uint32_t> pins;
  for (std::uint32_t t = 101; t <= 225; ++t) pins.insert(t);
  {
    // The pins are set without a notification because the feed has not started; it reads them when
    // it connects.
    std::lock_guard lock(state().pins_mu);
    state().pins["test"] = pins;
  }
  store_session();
  hsm_.hold_answers(true);
  start();
  ASSERT_TRUE(hsm_.wait_for_received(kMode, 1, 5s));
  auto got = hsm_.received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].type, kLogin);
  EXPECT_EQ(got[0].key, kKey);
  EXPECT_EQ(got[1].type, kMode);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(hsm_.received(kSubscribe).empty()) << "nothing before the login answer";
  hsm_.release_answers(2);  // login and mode
  ASSERT_TRUE(hsm_.wait_for_received(kSubscribe, 3, 5s));
  // Two of the three subscription answers are let through, so the feed must still count as not
  // live until the hold is lifted below.
  hsm_.release_answers(2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(kConnected), 0u) << "not before the third answer";
  EXPECT_FALSE(state().market_feed_live.load());
  hsm_.hold_answers(false);
  const auto frames = hsm_.received(kSubscribe);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].topics.size(), 100u);
  EXPECT_EQ(frames[1].topics.size(), 100u);
  EXPECT_EQ(frames[2].topics.size(), 50u);
  // Three frames carry 250 entries, so a set of 250 shows that no topic was sent twice.
  std::set<std::string> all;
  for (const auto& f : frames) all.insert(f.topics.begin(), f.topics.end());
  EXPECT_EQ(all.size(), 250u);
  EXPECT_TRUE(all.contains(stock_topic(101)));
  EXPECT_TRUE(all.contains("dp|nse_fo|101"));
  EXPECT_TRUE(std::is_sorted(frames[0].topics.begin(), frames[0].topics.end()));
  connected();
  EXPECT_TRUE(state().market_feed_live.load());
  EXPECT_EQ(count(kConnected), 1u);
}

// The peer refuses the mode message, and that alone must keep the feed from going live, even
// though a pin and a session are in place.
TEST_F(FyersMarketSocket, TheModeAnswerMissingKeepsTheFeedNotLive) {
  pin({101});
  store_session();
  hsm_.reject_mode(true);
  start();
  ASSERT_TRUE(eventually([&] {
    return last_error() == "Fyers socket authentication, mode or subscription rejected";
  }));
  EXPECT_EQ(count(kConnected), 0u);
  EXPECT_FALSE(state().market_feed_live.load());
}

// Changing the pins while connected must alter the subscription in place. The index topic is there
// without being pinned, so the count goes from 5 (1 + 2 × 2) to 3 (1 + 2).
TEST_F(FyersMarketSocket, RemovingAnOptionSendsOneUnsubscribeWithBothItsTopics) {
  pin({101, 102});
  store_session();
  start();
  connected();
  // The index's one topic and each option's two.
  EXPECT_EQ(hsm_.subscribed(),
            (std::set<std::string>{"dp|nse_fo|101", "dp|nse_fo|102", "if|nse_cm|Nifty 50",
                                   stock_topic(101), stock_topic(102)}));
  pin({101});
  ASSERT_TRUE(hsm_.wait_for_received(kUnsubscribe, 1, 5s));
  const auto frames = hsm_.received(kUnsubscribe);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].topics, (std::vector<std::string>{"dp|nse_fo|102", stock_topic(102)}));
  // The set is polled because the recorded frame does not show that the peer has already taken the
  // topics off.
  ASSERT_TRUE(eventually([&] { return hsm_.subscribed().size() == 3u; }));
}

// One pinned option and the index make 3 topics, of which the option's "sf" topic and the index
// are priced. Four pushes therefore give 4 × 2 = 8 market_data events, and an interval of 2 gives
// acknowledgements at frames 2 and 4.
TEST_F(FyersMarketSocket, TicksReachMarketDataAndAcknowledgementsFollowTheInterval) {
  pin({101});
  hsm_.ack_interval(2);
  store_session();
  start();
  connected();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(hsm_.push_prices(), 3u);
  ASSERT_TRUE(eventually([&] { return count_prefix("market_data ") >= 8; }))
      << testing::PrintToString(events());
  // The fake's prices rise by 0.05 with each push, starting at 100.0, so the fourth push gives
  // 100.15.
  EXPECT_EQ(price(101), 100.15);
  EXPECT_TRUE(fresh(101));
  ASSERT_TRUE(hsm_.wait_for_received(kAck, 2, 5s));
  const auto acks = hsm_.received(kAck);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].ack, 2u);
  EXPECT_EQ(acks[1].ack, 4u);
  EXPECT_EQ(count(kConnected), 1u) << "once while live";
}

// With 200 options and the index there are 2 × 200 + 1 = 401 topics, and ten rounds make 4,010
// records: 10 × 201 = 2,010 priced and 10 × 200 = 2,000 depth. The exact counts would show a lost
// or doubled record, and the final prices belong to the tenth round, which shows that an older
// record did not overwrite a newer one.
TEST_F(FyersMarketSocket, ABurstOfFramesReachesMarketDataWholeAndInOrder) {
  std::set<std::uint32_t> pins;
  for (std::uint32_t t = 101; t <= 300; ++t) pins.insert(t);
  pin(pins);
  store_session();
  start();
  connected();
  ASSERT_EQ(hsm_.subscribed().size(), 401u);
  std::size_t records = 0;
  for (int round = 0; round < 10; ++round) records += hsm_.push_prices(50);
  EXPECT_EQ(records, 4010u);
  // The sf| and if| records are priced; the dp| ones are depth.
  ASSERT_TRUE(eventually([&] { return count_prefix("market_data ") == 2010u; }))
      << count_prefix("market_data ");
  ASSERT_TRUE(eventually([&] { return count_prefix("depth_update ") == 2000u; }));
  EXPECT_EQ(price(300), 100.45);
  EXPECT_EQ(price(kIndex), 22000.45);
  EXPECT_EQ(last_error(), "");
}

TEST_F(FyersMarketSocket, ADropIsAnnouncedAndRecoveredWithTheSameKeyAndTopics) {
  pin({101, 102});
  store_session();
  start();
  connected();
  const auto topics = hsm_.subscribed();
  ASSERT_EQ(topics.size(), 5u);
  EXPECT_EQ(hsm_.push_prices(), 5u);
  ASSERT_TRUE(eventually([&] { return fresh(101); }));
  // Taken before the drop, so the wait below needs a status published because of it.
  const auto waiting = count(kWaiting);
  hsm_.drop();
  ASSERT_TRUE(eventually_count(kWaiting, waiting + 1));
  EXPECT_EQ(last_error(), "Fyers market socket closed");
  EXPECT_EQ(count(R"(notification {"message":"Fyers market socket closed","type":"error"})"), 1u);
  EXPECT_FALSE(fresh(101)) << "no quote shows fresh while the feed is down";
  EXPECT_EQ(price(101), 100.0) << "the ticks stay";
  EXPECT_FALSE(state().market_feed_live.load());
  // Real time passes while the manual clock stands still, so a reconnect that skipped the pause
  // would show up as a second session.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hsm_.sessions(), 1u) << "no attempt before the pause ends";
  next_attempt();
  ASSERT_TRUE(hsm_.wait_for_sessions(2, 5s));
  // The count is a total over the test: one "Connected" from the first connection and one from the
  // recovery.
  connected(2);
  const auto logins = hsm_.received(kLogin);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1].key, kKey);
  EXPECT_EQ(hsm_.subscribed(), topics);
  EXPECT_EQ(hsm_.push_prices(), 5u);
  ASSERT_TRUE(eventually([&] { return fresh(101); }));
  // The fake's price carries on over the drop: the first push gave 100.0 and this second one
  // 100.05, so the value must come from the new session.
  EXPECT_EQ(price(101), 100.05);
}

// Here the peer closes its sessions rather than having them dropped, and the feed must report the
// same text and follow the same path back.
TEST_F(FyersMarketSocket, AClosingPeerIsReportedAndTheFeedReconnects) {
  pin({101});
  store_session();
  start();
  connected();
  EXPECT_EQ(hsm_.close_sessions(), 1u);
  ASSERT_TRUE(eventually([&] { return last_error() == "Fyers market socket closed"; }));
  ASSERT_TRUE(eventually_count(kWaiting, 1));
  next_attempt();
  connected(2);
}

// At 40 s of silence no error may be reported yet. The step to 41 s goes past that point, and 10 s
// more lets the next heartbeat come due, at which the feed gives up.
TEST_F(FyersMarketSocket, FortyOneSilentSecondsTimeOutAndTheFeedRecovers) {
  pin({101});
  store_session();
  start();
  connected();
  // Text messages are not traffic; nor is anything once the peer goes silent (its heartbeat
  // answers were).
  EXPECT_EQ(hsm_.push_text("hello"), 1u);
  hsm_.go_silent(true);
  for (int i = 0; i < 4; ++i) {
    steady_->advance(10s);
    // Gives the feed real time to act on this step before the clock moves again.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(last_error(), "");
  steady_->advance(1s);  // 41 s
  steady_->advance(10s);
  ASSERT_TRUE(eventually([&] { return last_error() == "Fyers market heartbeat timed out"; }))
      << last_error();
  ASSERT_TRUE(eventually_count(kWaiting, 1));
  // The peer must answer again before the next attempt, or the new login would get no reply.
  hsm_.go_silent(false);
  next_attempt();
  ASSERT_TRUE(hsm_.wait_for_sessions(2, 5s));
  connected(2);
}

// The clock moves 50 s in all, more than the silence that ends a connection, but no more than 10 s
// pass after a ping. The first session must therefore survive without an error.
TEST_F(FyersMarketSocket, APingIsTrafficAndIsAnswered) {
  pin({101});
  store_session();
  start();
  connected();
  for (int i = 0; i < 4; ++i) {
    steady_->advance(10s);
    EXPECT_EQ(hsm_.ping("beat"), 1u);
    std::this_thread::sleep_for(30ms);
  }
  steady_->advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(hsm_.sessions(), 1u);
  // Each ping is answered twice: by the socket itself and by the feed.
  EXPECT_TRUE(eventually([&] {
    const auto frames = fake_.server().frames();
    return std::count_if(frames.begin(), frames.end(), [](const auto& f) {
             return f.message.kind == foundation::net::FrameKind::Pong && f.message.data == "beat";
           }) == 8;
  }));
}

// The manual clock is not advanced after the drop, so a second session can come about only because
// the sign-in wakes the feed out of its pause.
TEST_F(FyersMarketSocket, ANewSignInDuringThePauseReconnectsAtOnce) {
  pin({101});
  store_session();
  start();
  connected();
  hsm_.drop();
  ASSERT_TRUE(eventually_count(kWaiting, 1));
  (void)store_session("second-token");
  ASSERT_TRUE(hsm_.wait_for_sessions(2, 5s)) << "without the 3 s";
  connected(2);
}

// Unlike a drop by the peer, this ends the connection without a last error. The usual pause still
// follows, which is why next_attempt() is needed before the second session.
TEST_F(FyersMarketSocket, ANewSignInWhileLiveDropsTheConnectionAtOnceWithoutAReport) {
  pin({101});
  store_session();
  start();
  connected();
  (void)store_session("second-token");
  ASSERT_TRUE(eventually_count(kWaiting, 1));
  EXPECT_EQ(last_error(), "");
  ASSERT_TRUE(eventually([&] { return hsm_.live_sessions() == 0u; })) << "dropped at once";
  next_attempt();
  ASSERT_TRUE(hsm_.wait_for_sessions(2, 5s));
  connected(2);
}

TEST_F(FyersMarketSocket, BadFramesEndTheConnectionWithTheCodecTextKeepingTheTicks) {
  struct Case {
    // Sends the bad input and returns how many sessions it went to, which is 1 here.
    std::function<std::size_t(fake::FakeHsm&)> push;
    const char* error;
  } cases[] = {
      {[](fake::FakeHsm& h) { return h.push_malformed(); }, "Fyers HSM frame length mismatch"},
      {[](fake::FakeHsm& h) { return h.push_plan_limit(); },
       "Fyers socket subscription/plan limit rejected. Reduce subscriptions or check your Fyers "
       "plan."},
  };
  pin({101});
  store_session();
  start();
  connected();
  std::size_t sessions = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // In the first round there is no tick and this is nullopt. In the second it is 100.05, left by
    // the push that ended the first round.
    const auto earlier = price(101);
    EXPECT_EQ(hsm_.push_prices(), 3u);
    // Freshness alone would not do in the second round, since the token is still fresh from the
    // round before. The changed price shows that this push has arrived: 100.05 becomes 100.10.
    ASSERT_TRUE(eventually([&] { return fresh(101) && price(101) != earlier; }));
    const auto before = price(101);
    EXPECT_EQ(c.push(hsm_), 1u);
    ASSERT_TRUE(eventually([&] { return last_error() == c.error; })) << last_error();
    EXPECT_EQ(price(101), before);
    next_attempt();
    ASSERT_TRUE(hsm_.wait_for_sessions(++sessions, 5s));
    // The running number of sessions is also the number of "Connected" statuses expected, as each
    // session in this test goes live once.
    connected(sessions);
    // A clean decoder: the new session's snapshot is read, not taken for a delta.
    EXPECT_FALSE(fresh(101));
    EXPECT_EQ(hsm_.push_prices(), 3u);
    ASSERT_TRUE(eventually([&] { return fresh(101); }));
    last_error_reset();
  }
}

// Login and mode are accepted here and the subscription is refused; the error text is the same one
// that a refused mode or key gives.
TEST_F(FyersMarketSocket, ARejectedSubscriptionOrLoginEndsTheConnection) {
  pin({101});
  store_session();
  hsm_.reject_subscriptions(true);
  start();
  ASSERT_TRUE(eventually([&] {
    return last_error() == "Fyers socket authentication, mode or subscription rejected";
  }));
  EXPECT_EQ(count(kConnected), 0u);
}

TEST_F(FyersMarketSocket, AWrongMarketDataKeyIsRefusedByThePeer) {
  pin({101});
  fake_.accept_access_token(std::string(kTestAccessToken));
  // The session is built by hand because its key must differ from the one the constructor made the
  // peer accept.
  rt_.block_on(fyers_backend::state::fyers_store_session(
      state_->client,
      FyersSession(std::string(kTestAccessToken), "someone-else", nlohmann::json::object(),
                   fyers_backend::state::fyers_next_session_generation(), wall_->now() + 8h)));
  start();
  ASSERT_TRUE(eventually([&] {
    return last_error() == "Fyers socket authentication, mode or subscription rejected";
  }));
  EXPECT_EQ(hsm_.received(kLogin).at(0).key, "someone-else");
  EXPECT_EQ(count(kConnected), 0u);
}

// Tokens 100,000 to 105,000 are 5,001 pins, one over the limit. None of them is in the catalog, so
// the pins are counted whether or not an instrument is known for them.
TEST_F(FyersMarketSocket, MoreThan5000InstrumentsReportTheLimitEvery3s) {
  std::set<std::uint32_t> pins;
  for (std::uint32_t t = 100'000; t < 105'001; ++t) pins.insert(t);
  pin(std::move(pins));
  store_session();
  start();
  const std::string limit =
      "Fyers supports at most 5,000 instruments on Prime (100 on Standard). Reduce subscription "
      "ranges or chart pins.";
  ASSERT_TRUE(eventually([&] { return last_error() == limit; })) << last_error();
  ASSERT_TRUE(eventually_count(kWaiting, 1));
  next_attempt();
  // A second session shows that the limit does not stop the feed for good: it connects anew after
  // the pause and reports the limit again.
  ASSERT_TRUE(hsm_.wait_for_sessions(2, 5s));
  ASSERT_TRUE(eventually_count(kWaiting, 2));
  // The limit text holds no character that JSON would escape, so it can be put into the expected
  // event as it stands.
  EXPECT_EQ(count(R"(notification {"message":")" + limit + R"(","type":"error"})"), 2u);
}

TEST_F(FyersMarketSocket, ShutdownSendsACloseFrameAndDoesNotReconnect) {
  pin({101});
  store_session();
  start();
  connected();
  stop_.cancel();
  ASSERT_TRUE(rt_.block_on(rt::timeout(2s, running_->join())));
  // Tells the destructor that the feed has already been joined.
  running_.reset();
  // The peer reads the close frame on its own thread.
  EXPECT_TRUE(eventually([&] {
    const auto frames = fake_.server().frames();
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) {
      return f.message.kind == foundation::net::FrameKind::Close;
    });
  }));
  // Well past the 3 s pause, so a feed still trying to reconnect would have opened a second
  // session.
  steady_->advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hsm_.sessions(), 1u);
  EXPECT_FALSE(state().market_feed_live.load());
}

// The stored session changes or runs out while the feed is live and nothing wakes it. The feed
// must find out by itself, on the next frame in the first case and on the next heartbeat in the
// second.
TEST_F(FyersMarketSocket, ASessionReplacedWithoutTheSignalEndsAtTheNextFrameOrHeartbeat) {
  struct Case {
    bool expire;  // the session outlives its expiry instead of being replaced
    const char* error;
  } cases[] = {
      {false, "Fyers session changed"},
      {true, "Fyers session expired or unavailable. Sign in through Fyers again."},
  };
  pin({101});
  store_session();
  start();
  connected();
  std::size_t sessions = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.expire) {
      // The session stored in the first round expires 8 h after a wall time that has not moved
      // since, so this lands exactly on the expiry, which must already count as expired.
      wall_->advance(8h);
      steady_->advance(10s);  // the heartbeat's test
    } else {
      // Another sign-in's session in the slot, and no signal.
      auto replace = [](std::shared_ptr<FyersClient> client, FyersSession next) -> rt::Task<void> {
        // The write lock is held until the coroutine ends, so the feed cannot read a half-replaced
        // session. Writing the slot directly leaves out the signal that a normal sign-in gives.
        auto writing = co_await client->session.lock.write();
        client->session.value = std::move(next);
      };
      rt_.block_on(replace(
          state_->client,
          FyersSession(std::string(kTestAccessToken), kKey, nlohmann::json::object(),
                       fyers_backend::state::fyers_next_session_generation(), wall_->now() + 8h)));
      EXPECT_EQ(hsm_.push_prices(), 3u);  // the next frame's test
    }
    ASSERT_TRUE(eventually([&] { return last_error() == c.error; })) << last_error();
    // No valid session is left after the expiry, so the feed could not go live again as it does in
    // the other case.
    if (c.expire) break;
    next_attempt();
    ASSERT_TRUE(hsm_.wait_for_sessions(++sessions, 5s));
    connected(sessions);
  }
}

// The first attempt finds no mapping for the second index and fails; the next one, with the
// mapping served, must connect and use the mapped name. The first index has a name in both
// attempts.
TEST_F(FyersMarketSocket, TheIndexNameMappingNamesAnIndexOrItsAbsenceIsReported) {
  Instrument manufacturing = fyers_test::index_record(7, "NIFTYINDIAMFG");
  manufacturing.symbol = "NSE:NIFTYINDIAMFG-INDEX";
  install_catalog({fyers_test::index_record(kIndex, "NIFTY"), manufacturing});
  fake::FakeSymbolMaster public_files;
  public_files.serve_index_mapping(false);
  // The address has to be in the settings before the feed starts, since its first attempt already
  // asks for the mapping.
  client().settings.symbol_details_base_url = public_files.base_url();
  pin({7});
  store_session();
  start();
  // Not served: the built-in names have none for it.
  ASSERT_TRUE(eventually([&] { return last_error() == "Index feed mapping unavailable"; }))
      << last_error();
  public_files.serve_index_mapping(true);
  next_attempt();
  connected();
  EXPECT_TRUE(hsm_.subscribed().contains("if|nse_cm|NIFTY INDIA MFG"));
  EXPECT_TRUE(hsm_.subscribed().contains("if|nse_cm|Nifty 50"));
  // Asked once per connection, as a public file.
  EXPECT_EQ(public_files.calls().size(), 2u);
  EXPECT_EQ(public_files.authorized_calls(), 0u);
}

// Captures the log at its most detailed level through a connect, a drop, a reconnect and an
// attempt without a session, then searches all of it for the secrets and for the raw login
// message.
TEST_F(FyersMarketSocket, NeitherTheKeyNorTheTokenNorAFrameReachesTheLog) {
  auto logs = std::make_shared<flog::CaptureSink>();
  flog::logger().install(logs, flog::Filter(flog::Level::Trace));
  pin({101});
  store_session();
  start();
  connected();
  hsm_.drop();
  ASSERT_TRUE(eventually_count(kWaiting, 1));
  next_attempt();
  connected(2);
  // A failed attempt logs its round.
  rt_.block_on(fyers_backend::state::fyers_clear_session(state_->client));
  ASSERT_TRUE(eventually_count(kWaiting, 2));
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
  next_attempt();
  // Without at least one captured event the loop below would check nothing and the test would pass
  // without showing anything.
  ASSERT_TRUE(eventually([&] { return !logs->events().empty(); }));
  stop_.cancel();
  (void)rt_.block_on(rt::timeout(5s, running_->join()));
  // The feed is joined before the logger is reset, so what it logged while shutting down is
  // searched too.
  running_.reset();
  flog::logger().reset();
  const auto login = hsm_.received(kLogin).at(0).bytes;
  for (const auto& e : logs->events()) {
    std::string text = e.target + " " + e.message;
    for (const auto& f : e.fields) text += " " + f.key + "=" + f.value;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kTestAccessToken), std::string::npos) << text;
    EXPECT_EQ(text.find(login), std::string::npos) << text;
    EXPECT_EQ(text.find("ws://"), std::string::npos) << text;
  }
}

}  // namespace market_socket_test
}  // namespace fyers_test

namespace fyers_test {
namespace market_socket_live_test {

namespace fake = testing::fakes::fyers;
namespace st = fyers_backend::state;
using Steady = std::chrono::steady_clock;

// A market socket on the real clocks, signed in to the fake, with 50 pinned options; `url`
// replaces the fake's socket address when given.
struct LiveMarket {
  explicit LiveMarket(std::optional<std::string> url = std::nullopt)
      : hsm(fyers), limiter(front_door, rt::steady_monotonic_clock()) {
    fyers_backend::lib::FyersSettings settings;
    settings.app_id = fyers.account().app_id;
    settings.app_secret = "test-app-secret";
    settings.client_id = fyers.account().client_id;
    settings.account_dir = dir.path();
    settings.rest_base_url = fyers.api_url();
    settings.symbol_details_base_url = fyers.base_url() + "/sym_details";
    // The address given by the test wins; otherwise the feed goes to the fake socket.
    settings.market_socket_url = url.value_or(hsm.url());
    auto client = st::build_fyers_client(settings, limiter, stop);
    auto store = broker_core::charts::open_chart_store(dir.path() / "charts.sqlite");
    if (!client || !store) {
      // GoogleTest's fatal assertions cannot be used in a constructor, so the failure is recorded
      // and the constructor returns, leaving state null.
      ADD_FAILURE() << "the state could not be built";
      return;
    }
    state = st::new_fyers_state(st::FyersStateParts(
        std::move(*client), std::move(*store), broker_core::events::new_module_channel(),
        broker_core::events::new_module_channel(),
        broker_core::orders::MutationTasks(tasks, stop, 1s), rt::system_clock()));
    std::vector<Instrument> records = {fyers_test::index_record(1, "NIFTY")};
    for (std::uint32_t t = 101; t <= 150; ++t) {
      Instrument r = option_record(t, "NIFTY", "2026-03-26", 20000.0 + t);
      r.fy_token = "1011000000" + std::to_string(t);
      records.push_back(std::move(r));
      // No lock is needed for the pins here, as the feed does not run until start().
      state->pins["chart"].insert(t);
    }
    st::fyers_install_catalog(*state, st::fyers_build_catalog(std::move(records)));
    // The fake must know the token and the key before a feed signs in with the session stored
    // below.
    fyers.accept_access_token("live-token");
    fyers.accept_hsm_key("live-key");
    runtime.block_on(st::fyers_store_session(
        state->client,
        FyersSession("live-token", "live-key", nlohmann::json::object(),
                     st::fyers_next_session_generation(), rt::system_clock()->now() + 8h)));
  }
  // The feed is stopped and joined first, while the runtime and the fakes still exist; the
  // remaining tasks are aborted after that.
  ~LiveMarket() {
    stop.cancel();
    if (running) (void)runtime.block_on(rt::timeout(5s, running->join()));
    tasks.abort_all();
  }
  void start() {
    running = rt::spawn(runtime.executor(), fyers_backend::feeds::fyers_run_market_socket(state));
  }

  // Declared first and so destroyed last: the chart store inside state has its file in this
  // directory.
  testing_support::TempDir dir;
  FakeFyers fyers;
  fake::FakeHsm hsm;
  rt::Runtime runtime{2};
  rt::CancellationToken front_door;
  rt::CancellationToken stop;
  rt::TaskGroup tasks;
  broker_core::limiter::RateLimiter limiter;
  std::shared_ptr<st::FyersState> state;
  std::optional<rt::JoinHandle<void>> running;
};

// The socket on the real clocks against the fake streaming on its own: a drop and its recovery
// as a trader sees them on the market stream, with the time it took.
TEST(FyersMarketSocketLive, AStreamingFeedDroppedRecoversWithinTheReconnectPause) {
  LiveMarket live;
  auto& hsm = live.hsm;
  auto market = live.state->market_events.subscribe();
  live.start();
  // What the stream says, in order, and the ticks since the last status.
  std::vector<std::string> statuses;
  std::size_t ticks = 0;
  // Takes in all waiting events before testing the condition, and returns false once the limit has
  // passed. Ticks start again from 0 at a connection status, so a later wait for 1,000 ticks
  // counts those of the current connection and not those from before the drop.
  auto read_until = [&](auto done, std::chrono::milliseconds limit) {
    const auto deadline = Steady::now() + limit;
    while (Steady::now() < deadline) {
      while (auto e = market.try_recv()) {
        const auto& event = **e;
        if (event.event == "connection_status") {
          statuses.push_back(event.data.at("status").get<std::string>());
          ticks = 0;
        } else if (event.event == "notification") {
          statuses.push_back("notification: " + event.data.at("message").get<std::string>());
        } else if (event.event == "market_data") {
          ++ticks;
        }
      }
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(read_until([&] { return !statuses.empty() && statuses.back() == "Connected"; }, 5s));
  hsm.stream(100, 50);  // 101 priced topics each 10 ms
  ASSERT_TRUE(read_until([&] { return ticks >= 1000; }, 5s)) << ticks;

  hsm.drop();
  const auto dropped = Steady::now();
  ASSERT_TRUE(read_until([&] { return statuses.back() == "Waiting for Fyers market feed"; }, 5s));
  ASSERT_TRUE(read_until([&] { return statuses.back() == "Connected"; }, 10s));
  const auto recovered = Steady::now() - dropped;
  ASSERT_TRUE(read_until([&] { return ticks >= 1000; }, 5s)) << ticks;
  hsm.stop_stream();
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"Connected", "notification: Fyers market socket closed",
                                      "Waiting for Fyers market feed", "Connected"}));
  // The lower bound is the reconnect pause on the real clock; the upper one leaves 2 s for
  // connecting, login and subscribing.
  EXPECT_GE(recovered, 3s);
  EXPECT_LT(recovered, 5s);
  std::cout << "recovered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()
            << " ms after the drop, " << hsm.sessions() << " sessions, logins "
            << hsm.received(1).size() << "\n";
}

// A peer that takes the connection and never answers the upgrade: the attempt ends at the 15 s
// connect limit with the fixed text, and nothing reports the feed connected.
TEST(FyersMarketSocketLive, AnUpgradeNeverAnsweredEndsAtTheFifteenSecondLimit) {
  // A listening socket nobody accepts on: the kernel completes the connection, the request
  // waits in its backlog and no answer ever comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  // The port stays 0, so the kernel picks a free one at bind(), and getsockname() reads it back
  // for the feed's address.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  {
    // The inner block destroys the feed and its state before the listening socket is closed.
    LiveMarket live("ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hsm");
    auto market = live.state->market_events.subscribe();
    const auto started = Steady::now();
    live.start();
    std::string error;
    // The 20 s bound keeps the test from hanging. If no error comes, the text stays empty and the
    // check after the loop fails.
    while (Steady::now() - started < 20s) {
      error = st::fyers_last_error(*live.state);
      if (!error.empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    const auto took = Steady::now() - started;
    EXPECT_EQ(error, "Fyers market socket timed out");
    EXPECT_GE(took, 15s);
    EXPECT_LT(took, 17s);
    while (auto e = market.try_recv()) {
      if ((*e)->event == "connection_status") {
        // The default of true makes a status event that lacks the field fail the check instead of
        // passing unnoticed.
        EXPECT_FALSE((*e)->data.value("connected", true)) << (*e)->data.dump();
      }
    }
  }
  ::close(silent);
}

}  // namespace market_socket_live_test
}  // namespace fyers_test
