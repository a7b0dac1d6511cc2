// The ticker workers and their supervisor against the fake ticker: the connect URL, the back-off
// and its reset, authentication rejections, the end of a session on silence, the stop on a
// session change and the path of an order postback to the hub's trading stream.
#include "zerodha-backend/src/market/workers.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/src/module_events/hub.h"
#include "zerodha-backend/tests/market/stream_test_support.h"

#include <gmock/gmock.h>

namespace zerodha_backend::market {
namespace {

using namespace stream_testing;
using ::testing::ElementsAre;

// Each test gets a fresh StreamRig with its own fake ticker, manual clock and session store. The
// log capture is declared after the rig, so it is destroyed first and covers the whole test body.
struct WorkersTest : ::testing::Test {
  StreamRig rig;
  testing::CaptureLogs logs;

  // Spawns one worker directly, without the supervisor, so the test decides when it stops. The
  // generation must be the one log_in returned for the current session. The token is fixed to
  // kAccessToken, so a test that uses another token has to spawn the worker itself.
  rt::JoinHandle<void> worker(Feed feed, rt::CancellationToken stop, std::uint64_t generation) {
    return rt::spawn(rig.runtime.executor(),
                     run_broker_socket_worker(rig.state, rig.context, kAccessToken, stop,
                                              generation, feed));
  }

  // Gives one entry per matching record, in log order. A record without the field yields an empty
  // string instead of being skipped, so index i still belongs to the i-th record.
  std::vector<std::string> log_values(const std::string& message, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : logs.with_message(message)) out.push_back(e.field(key).value_or(""));
    return out;
  }
};

TEST(TickerConnectUrl, AppendsTheKeyAndTokenFormEncodedInOrder) {
  // A space becomes +, so a literal + has to be written as %2B, or it would be read back as a
  // space. The & and = must be escaped too, since they separate parameters.
  EXPECT_EQ(ticker_connect_url("wss://ws.kite.trade", std::string("key 1&x"), "tok/=+"),
            "wss://ws.kite.trade?api_key=key+1%26x&access_token=tok%2F%3D%2B");
  // A missing key keeps its parameter with an empty value, so the URL has the same shape in both
  // cases.
  EXPECT_EQ(ticker_connect_url("wss://ws.kite.trade", std::nullopt, "t"),
            "wss://ws.kite.trade?api_key=&access_token=t");
}

TEST(TickerBackoff, DoublesUpToThirtySeconds) {
  // The first wait is given, the other seven are computed from the one before. Doubling 16 would
  // give 32, which is capped at 30, and 30 then maps to itself.
  std::vector<int> waits{1};
  while (waits.size() < 8) waits.push_back(next_backoff_seconds(waits.back()));
  EXPECT_THAT(waits, ElementsAre(1, 2, 4, 8, 16, 30, 30, 30));
}

TEST_F(WorkersTest, ConnectsWithTheSessionsCredentialsInTheUrl) {
  const auto generation = rig.log_in();
  // A child token lets the test stop this worker alone, while the token of the whole state stays
  // uncancelled.
  rt::CancellationToken stop = rig.state.token.child();
  auto market = worker(Feed::Market, stop, generation);
  ASSERT_TRUE(rig.ticker.wait_for_live_sessions(1, 10000ms));
  // ElementsAre with a single entry also proves that the worker connected just once.
  EXPECT_THAT(rig.ticker.connect_targets(),
              ElementsAre("/?api_key=ticker_api_key&access_token=ticker-access-token"));
  // The ticker can see the session as live before the worker has published its status, so the
  // event is awaited and not read straight away.
  ASSERT_TRUE(rig.market_events.wait_for("connection_status"));
  EXPECT_EQ(rig.market_events.named("connection_status")[0].data,
            (nlohmann::json{{"connected", true}, {"status", "Connected"}}));
  EXPECT_TRUE(rig.state.market_connected->load());
  EXPECT_EQ(logs.with_message("Broker socket connected").at(0).field("feed"), "market");

  stop.cancel();
  ASSERT_TRUE(eventually([&] { return market.is_finished(); }));
  // The flag has to be down by the time the task has finished, also when the stop was requested
  // and no connection failed.
  EXPECT_FALSE(rig.state.market_connected->load());
  EXPECT_EQ(logs.with_message("Broker socket worker stopped").size(), 1u);
}

TEST_F(WorkersTest, FailedHandshakesBackOffAndAHandshakeResetsTheWait) {
  const auto generation = rig.log_in();
  // Status 500 counts as a passing failure and leads to a retry, unlike the 401 and 403 used
  // further down.
  rig.ticker.refuse_all(500);
  rt::CancellationToken stop = rig.state.token.child();
  auto trading = worker(Feed::Trading, stop, generation);

  // The waits after seven refused handshakes. The attempt that follows the last of them is the
  // eighth and is let through.
  const std::vector<int> expected{1, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rig.ticker.wait_for_attempts(i + 1, 10000ms));
    // The worker must already be asleep on the manual clock before the time moves. An advance made
    // earlier would not count towards its wait, and the exact check below would fail.
    ASSERT_TRUE(rig.wait_sleepers(1));
    EXPECT_EQ(log_values("Broker connection failed; retry scheduled", "retry_seconds").at(i),
              std::to_string(expected[i]));
    // Nothing happens a moment before the wait is over.
    rig.clock->advance(std::chrono::seconds(expected[i]) - 1ms);
    // Real time, not clock time: it gives an attempt that comes too early the chance to show up in
    // the count.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rig.ticker.attempts(), i + 1);
    // Refusals are lifted while the worker still has 1 ms to wait. Doing it after the advance
    // would race with the attempt.
    if (i + 1 == expected.size()) rig.ticker.refuse_all(0);
    rig.clock->advance(1ms);
  }
  // The last attempt completes its handshake.
  ASSERT_TRUE(rig.ticker.wait_for_live_sessions(1, 10000ms));
  // Seven failures each published a disconnected status, and the successful handshake adds the
  // eighth.
  ASSERT_TRUE(rig.trading_events.wait_for("connection_status", 8));

  // 45 s of silence end the session; the next attempt follows 1 s later.
  ASSERT_TRUE(rig.wait_sleepers(1));
  // Nothing was sent on this connection, so the advance uses up the whole silence limit in one
  // step.
  rig.clock->advance(45s);
  ASSERT_TRUE(eventually(
      [&] { return !logs.with_message("Broker stream interrupted; reconnecting").empty(); }));
  EXPECT_EQ(logs.with_message("Broker stream interrupted; reconnecting")[0].field("reason"),
            "Broker heartbeat timed out");
  ASSERT_TRUE(rig.trading_events.wait_for("notification"));
  EXPECT_EQ(rig.trading_events.named("notification")[0].data,
            (nlohmann::json{{"message", "Trading feed interrupted; reconnecting"},
                            {"type", "error"}}));
  // Again the sleep must have begun first. It lasts 1 s and not 30 s because the completed
  // handshake reset the back-off.
  ASSERT_TRUE(rig.wait_sleepers(1));
  const auto attempts = rig.ticker.attempts();
  // 999 ms must not be enough and one more must be, which pins the wait to exactly 1 s.
  rig.clock->advance(999ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rig.ticker.attempts(), attempts);
  rig.clock->advance(1ms);
  ASSERT_TRUE(rig.ticker.wait_for_attempts(attempts + 1, 10000ms));

  // Connected, disconnected after each failure, then connected, disconnected, connected.
  std::vector<bool> statuses;
  for (const auto& e : rig.trading_events.named("connection_status")) {
    statuses.push_back(e.data["connected"].get<bool>());
  }
  // Seven failures, one connect and one disconnect make nine. The tenth, for the last connection,
  // may not have been published yet, so the check is a lower bound.
  ASSERT_GE(statuses.size(), 9u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.begin() + 7, true), 0);
  EXPECT_TRUE(statuses[7]);
  EXPECT_FALSE(statuses[8]);
  stop.cancel();
  ASSERT_TRUE(eventually([&] { return trading.is_finished(); }));
}

TEST_F(WorkersTest, AnAuthenticationRejectionInvalidatesTheSessionWithoutARetry) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    // The rejection in the pass before removed the session, so each status needs a new login and
    // its new generation.
    const auto generation = rig.log_in();
    rig.ticker.refuse_all(status);
    // The ticker counts attempts over both passes, so the check compares with the count at the
    // start of this one.
    const auto before = rig.ticker.attempts();
    auto market = worker(Feed::Market, rig.state.token.child(), generation);
    ASSERT_TRUE(eventually([&] { return market.is_finished(); }));
    EXPECT_FALSE(rig.store->session_access_token().has_value());
    // 60 s is twice the longest back-off, so a retry scheduled by mistake would have run by now.
    rig.clock->advance(60s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rig.ticker.attempts(), before + 1);
  }
  EXPECT_EQ(logs.with_message("Broker socket authentication rejected").size(), 2u);
  EXPECT_TRUE(logs.with_message("Broker connection failed; retry scheduled").empty());
}

TEST_F(WorkersTest, AWrongTokenIsRefusedByTheTickerAndEndsTheWorker) {
  const auto generation = rig.log_in("a-token-kite-does-not-know");
  rig.context.ticker_url = rig.ticker.url();
  // Spawned by hand because worker() always passes kAccessToken. No refuse_all is set here: the
  // ticker turns the connection down because of the token itself.
  auto market = rt::spawn(rig.runtime.executor(),
                          run_broker_socket_worker(rig.state, rig.context,
                                                   "a-token-kite-does-not-know",
                                                   rig.state.token.child(), generation,
                                                   Feed::Market));
  ASSERT_TRUE(eventually([&] { return market.is_finished(); }));
  EXPECT_FALSE(rig.store->session_access_token().has_value());
  EXPECT_EQ(rig.ticker.attempts(), 1u);
}

TEST_F(WorkersTest, ShutdownDuringTheBackoffStopsAtOnce) {
  const auto generation = rig.log_in();
  rig.ticker.refuse_all(500);
  rt::CancellationToken stop = rig.state.token.child();
  auto market = worker(Feed::Market, stop, generation);
  // Makes sure the worker is inside the back-off wait, and not still connecting, when the shutdown
  // comes.
  ASSERT_TRUE(rig.wait_sleepers(1));
  // Cancels the parent token, which reaches the worker through its child. The clock is not moved,
  // so the worker can finish only if the cancellation interrupts its sleep.
  rig.state.token.cancel();
  ASSERT_TRUE(eventually([&] { return market.is_finished(); }));
  EXPECT_EQ(rig.ticker.attempts(), 1u);
  EXPECT_EQ(logs.with_message("Broker socket worker stopped").size(), 1u);
}

TEST_F(WorkersTest, TheSupervisorFollowsTheSession) {
  auto supervisor =
      rt::spawn(rig.runtime.executor(), start_broker_workers(rig.state, rig.context));
  // No session: no socket.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.ticker.attempts(), 0u);

  rig.log_in();
  // One login brings up two sockets, one for the market feed and one for the trading feed.
  ASSERT_TRUE(rig.ticker.wait_for_live_sessions(2, 10000ms));
  ASSERT_TRUE(eventually([&] {
    return rig.state.market_connected->load() && rig.state.trading_connected->load();
  }));
  {
    std::lock_guard lk(rig.state.trading->mu);
    // Planted so that the reset after the logout can be seen; without it the field would be empty
    // anyway.
    rig.state.trading->value.last_error = "stale";
  }

  // A logout stops both sockets, resets the state and tells the clients.
  rig.store->clear_kite_session();
  ASSERT_TRUE(rig.ticker.wait_for_live_sessions(0, 10000ms));
  ASSERT_TRUE(rig.market_events.wait_for("session_status"));
  std::vector<std::string> trading;
  for (const auto& e : rig.trading_events.events()) {
    // Connection statuses are left out, so the list holds just what the reset itself publishes:
    // the emptied positions and orders first, then the session status.
    if (e.event != "connection_status") trading.push_back(e.event);
  }
  EXPECT_THAT(trading, ElementsAre("position", "orders_snapshot", "session_status"));
  EXPECT_EQ(rig.trading_events.named("session_status")[0].data,
            (nlohmann::json{{"logged_in", false}}));
  EXPECT_EQ(rig.trading_events.named("position")[0].data, nlohmann::json::array());
  EXPECT_FALSE(rig.state.market_connected->load());
  {
    std::lock_guard lk(rig.state.trading->mu);
    EXPECT_FALSE(rig.state.trading->value.last_error.has_value());
    // Connecting had raised the epoch, so zero shows that the trading state was replaced and not
    // merely marked as disconnected.
    EXPECT_EQ(rig.state.trading->value.connection_epoch, 0u);
  }

  // A new login starts new workers; a shutdown stops them and still resets.
  rig.log_in();
  ASSERT_TRUE(rig.ticker.wait_for_live_sessions(2, 10000ms));
  rig.state.token.cancel();
  ASSERT_TRUE(eventually([&] { return supervisor.is_finished(); }));
  // One from the logout and one from the shutdown.
  EXPECT_EQ(rig.market_events.named("session_status").size(), 2u);
}

TEST_F(WorkersTest, OrderPostbacksReachTheHubsTradingStream) {
  auto hub = module_events::new_zerodha_event_hub(rig.state);
  // Each pair links a channel of the state to a stream of the hub. A postback thus travels from
  // the worker to the state's channel, through the relay and on to the hub's client.
  auto relays = module_events::spawn_module_event_relays(
      rig.runtime.executor(),
      {{rig.state.market_events, hub.market}, {rig.state.trading_events, hub.trading}});
  // Subscribed before the login, because a broadcast receiver gets only what is sent after it
  // joined.
  auto client = hub.trading.subscribe();
  auto supervisor =
      rt::spawn(rig.runtime.executor(), start_broker_workers(rig.state, rig.context));
  rig.log_in();
  ASSERT_TRUE(rig.ticker.wait_for_live_sessions(2, 10000ms));

  const nlohmann::json order = {{"order_id", "250101000000777"},
                                {"instrument_token", 408065},
                                {"status", "OPEN"}};
  ASSERT_EQ(rig.ticker.send_order_postback(order), 2u);  // both sockets get it, as from Kite
  std::vector<nlohmann::json> orders;
  // Each poll empties the receiver and keeps the orders, dropping other events such as connection
  // statuses that arrive on the same stream.
  ASSERT_TRUE(eventually([&] {
    for (;;) {
      auto next = client.try_recv();
      if (!next) break;
      if ((**next)["event"] == "order") orders.push_back(**next);
    }
    return !orders.empty();
  }));
  // Leaves time for a second copy to arrive. The loop below collects it, so the size check would
  // catch an order published by both sockets.
  std::this_thread::sleep_for(50ms);
  for (;;) {
    auto next = client.try_recv();
    if (!next) break;
    if ((**next)["event"] == "order") orders.push_back(**next);
  }
  // Only the trading socket turns postbacks into order updates, published as the common order
  // record (every key present, the instrument unknown here), not as Kite's object.
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["data"], nlohmann::json::parse(R"({
      "average_price": 0.0, "cancelled_quantity": 0, "exchange": "",
      "exchange_update_timestamp": null, "filled_quantity": 0, "instrument": null,
      "instrument_token": 408065, "order_id": "250101000000777", "order_timestamp": null,
      "order_type": "", "pending_quantity": 0, "price": 0.0, "product": "", "quantity": 0,
      "status": "OPEN", "status_message": null, "tag": null, "tradingsymbol": "",
      "transaction_type": "", "trigger_price": 0.0, "validity": "", "variety": "regular"})"));
  rig.state.token.cancel();
  ASSERT_TRUE(eventually([&] { return supervisor.is_finished(); }));
}

}  // namespace
}  // namespace zerodha_backend::market
