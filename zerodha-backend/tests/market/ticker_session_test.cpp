// One connected ticker socket against the fake ticker: full-mode subscriptions sent as
// differences, ticks into the quote cache and `market_data`, order postbacks, Kite's errors,
// the 45-second silence limit and the frames that end a session.
#include "zerodha-backend/src/market/ticker_session.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/websocket.h"
#include "zerodha-backend/src/market/workers.h"
#include "zerodha-backend/tests/market/stream_test_support.h"

#include <gmock/gmock.h>

namespace zerodha_backend::market {
namespace {

using namespace stream_testing;
using ::testing::ElementsAre;
using ::testing::fakes::kite::FullPacket;
using ::testing::fakes::kite::TickerMode;

// Base of the socket tests. The rig is declared before the generation because log_in() runs on it
// while the fixture is being built. open() hands the stored generation to the session, so a test
// that logs in again has to store the new value here before it opens the next socket.
struct TickerSessionTest : ::testing::Test {
  StreamRig rig;
  std::uint64_t generation = rig.log_in();

  // Connects a real socket to the fake ticker and spawns the broker session on the rig's runtime.
  // It returns only once the fake counts a live session, so a frame sent next has a receiver.
  // Tests that open a second socket first wait for the count to fall to zero, otherwise the old
  // connection could satisfy this wait.
  rt::JoinHandle<ApiError> open(Feed feed) {
    const auto url = ticker_connect_url(rig.ticker.url(), kApiKey, kAccessToken);
    auto socket = rig.runtime.block_on(foundation::net::connect_websocket(url));
    // EXPECT rather than ASSERT, since a fatal assertion returns void and this function returns a
    // handle.
    EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error().message);
    EXPECT_TRUE(rig.ticker.wait_for_live_sessions(1, 10000ms));
    return rt::spawn(rig.runtime.executor(),
                     run_broker_session(rig.state, rig.context, *socket, generation, feed));
  }

  // Yields the error a session finished with. It polls before joining, so a session that wrongly
  // keeps running fails the test and is aborted instead of blocking the join for good.
  ApiError ended(const rt::JoinHandle<ApiError>& session) {
    if (!eventually([&] { return session.is_finished(); })) {
      ADD_FAILURE() << "the session did not end";
      session.abort();
    }
    // The coroutine lambda has a name because its capture lives in the lambda object, not in the
    // coroutine frame. The object must exist until block_on has finished.
    auto joined = [&session]() -> rt::Task<std::optional<ApiError>> {
      auto r = co_await session.join();
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    };
    auto result = rig.runtime.block_on(joined());
    EXPECT_TRUE(result.has_value());
    // The substitute text matches none of the expected messages, so a caller that compares the
    // text fails as well.
    return result ? *result : ApiError::sync("no result");
  }

  // Ends a session that is still running and waits until it has unwound.
  void stop(const rt::JoinHandle<ApiError>& session) {
    // The wait matters as much as the abort: hooks set by the tests capture locals of the test
    // body by reference, and those are gone before the rig is destroyed.
    session.abort();
    EXPECT_TRUE(eventually([&] { return session.is_finished(); }));
  }

  // Builds a full-mode packet whose price is in hundredths, so 10050 is published as 100.50. The
  // price must be at least 5, because the bid below it is computed unsigned and would wrap.
  static FullPacket full(std::uint32_t token, std::uint32_t price) {
    FullPacket p;
    p.quote.token = token;
    p.quote.last_price = price;
    p.quote.volume = 1200;
    p.exchange_timestamp = 1765000000;
    // The best bid: 75 is the quantity read back as buy[0], at 5 hundredths under the last price.
    p.buy[0] = {75, price - 5, 3, 0};
    return p;
  }
};

// Three real changes give six texts. From nothing to {101,205} takes a subscribe and a mode; to
// {205,309} an unsubscribe, a subscribe and a mode; to {309} just one unsubscribe.
TEST_F(TickerSessionTest, SubscriptionsAreSentAsDifferencesOnly) {
  testing::CaptureLogs logs;
  auto session = open(Feed::Market);
  // Nothing desired at the connect: nothing is sent and nothing logged.
  rig.want_tokens({101, 205});
  // Each wait lets the session send one difference before the set is replaced again. Without it
  // two changes could merge into one and the texts would differ.
  ASSERT_TRUE(rig.ticker.wait_for_texts(2, 10000ms));
  // Needs no wait of its own: whether the session sees this set or goes straight to the next one,
  // the difference from what it has sent is the same.
  rig.want_tokens({101, 205});  // unchanged: no traffic
  rig.want_tokens({205, 309});
  ASSERT_TRUE(rig.ticker.wait_for_texts(5, 10000ms));
  rig.want_tokens({309});  // only removals
  ASSERT_TRUE(rig.ticker.wait_for_texts(6, 10000ms));

  // The exact list also proves that the repeated set sent nothing. Within one change removals go
  // first, and a new token is subscribed before its mode is set. Token 205 stays through the
  // second change and is not sent again.
  EXPECT_THAT(
      rig.ticker.received_texts(),
      ElementsAre(R"({"a":"subscribe","v":[101,205]})", R"({"a":"mode","v":["full",[101,205]]})",
                  R"({"a":"unsubscribe","v":[101]})", R"({"a":"subscribe","v":[309]})",
                  R"({"a":"mode","v":["full",[309]]})", R"({"a":"unsubscribe","v":[205]})"));
  EXPECT_EQ(rig.ticker.subscriptions(),
            (std::map<std::uint32_t, TickerMode>{{309, TickerMode::Full}}));
  // One log entry for each change that caused traffic, so the repeated set must not add a fourth.
  const auto updates = logs.with_message("Updating full-mode broker subscriptions");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].field("instruments"), "2");
  EXPECT_EQ(updates[2].field("instruments"), "1");
  stop(session);
}

TEST_F(TickerSessionTest, DesiredTokensAtConnectAreSubscribedAtOnce) {
  {
    // Written directly instead of through want_tokens(), so no signal is sent and the subscription
    // can come only from the session's own look at the state when it starts.
    std::lock_guard lk(rig.state.subscriptions->mu);
    rig.state.subscriptions->value.desired_tokens = {256265, 12345};
  }
  auto session = open(Feed::Market);
  ASSERT_TRUE(rig.ticker.wait_for_texts(2, 10000ms));
  // The tokens go out in ascending order, the order of the set, not the order they were written in
  // above.
  EXPECT_THAT(rig.ticker.received_texts(),
              ElementsAre(R"({"a":"subscribe","v":[12345,256265]})",
                          R"({"a":"mode","v":["full",[12345,256265]]})"));
  stop(session);
}

TEST_F(TickerSessionTest, RefusedDesiredSetEndsTheSessionAndKeepsTheState) {
  {
    std::lock_guard lk(rig.state.subscriptions->mu);
    // Two tokens are far below the limit of 3,000, so it is the zero that gets the set refused.
    rig.state.subscriptions->value.desired_tokens = {0, 7};
  }
  auto session = open(Feed::Market);
  EXPECT_EQ(error::api_error_text(ended(session)),
            "Market socket supports at most 3,000 valid instrument tokens");
  // The session reports the refusal but does not repair the set: both tokens, the valid 7
  // included, are still desired afterwards.
  std::lock_guard lk(rig.state.subscriptions->mu);
  EXPECT_EQ(rig.state.subscriptions->value.desired_tokens, (std::set<std::uint32_t>{0, 7}));
}

TEST_F(TickerSessionTest, TicksReachTheQuoteCacheAndMarketDataInFrameOrder) {
  // Guards the list, which the hook fills on a runtime thread while the test thread polls it.
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, double>> marked;
  // Installed before open(), because the session is given the context there.
  rig.context.services.mark_positions_to_market = [&](app::TradingState&, std::uint32_t token,
                                                      double price) {
    std::lock_guard lk(mu);
    marked.emplace_back(token, price);
  };
  auto session = open(Feed::Market);
  rig.want_tokens({12345, 67890});
  ASSERT_TRUE(rig.ticker.wait_for_texts(2, 10000ms));
  // Receiving the texts and recording the subscriptions are waited for separately, so both tokens
  // are known to the fake before it streams.
  ASSERT_TRUE(eventually([&] { return rig.ticker.subscriptions().size() == 2; }));
  std::vector<FullPacket> packets{full(12345, 10050), full(67890, 20025)};
  ASSERT_EQ(rig.ticker.stream(packets), 1u);
  ASSERT_TRUE(rig.market_events.wait_for("market_data", 2));

  const auto events = rig.market_events.named("market_data");
  std::vector<nlohmann::ordered_json> ticks;
  for (const auto& e : events) {
    // Read into ordered_json, which keeps members as written. The default json type sorts them by
    // name, which would make the order check below meaningless.
    auto tick = foundation::json::embedded_record(e.data["tick"]);
    ASSERT_TRUE(tick.has_value()) << foundation::json::write(e.data);
    ticks.push_back(std::move(*tick));
  }
  EXPECT_EQ(events[0].data["instrument_id"], 12345);
  EXPECT_EQ(events[0].data["price"], 100.50);
  EXPECT_EQ(events[1].data["instrument_id"], 67890);
  EXPECT_EQ(events[1].data["price"], 200.25);
  EXPECT_EQ(ticks[0]["instrument_token"], 12345);
  EXPECT_DOUBLE_EQ(ticks[0]["last_price"].get<double>(), 100.50);
  EXPECT_EQ(ticks[0]["mode"], "full");
  EXPECT_EQ(ticks[0]["buy"][0]["quantity"], 75);
  EXPECT_EQ(ticks[1]["instrument_token"], 67890);
  EXPECT_DOUBLE_EQ(ticks[1]["last_price"].get<double>(), 200.25);
  // Published in the tick's declared member order, as every client reads it.
  std::vector<std::string> keys;
  for (const auto& [key, value] : ticks[0].items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("instrument_token", "last_price", "tradable", "mode", "last_quantity",
                        "average_price", "volume", "total_buy", "total_sell", "open", "high", "low",
                        "close", "price_change", "last_trade_time", "exchange_timestamp", "oi",
                        "oi_high", "oi_low", "buy", "sell"));
  // Checks the serialised text itself: the tick must appear inside the event as an object with its
  // order intact, not as a quoted string.
  EXPECT_THAT(foundation::json::write(events[0].data),
              ::testing::StartsWith(R"({"instrument_id":12345,"price":100.5,)"
                                    R"("tick":{"instrument_token":12345,"last_price":100.5,)"));
  {
    std::lock_guard lk(rig.context.market_data->mu);
    ASSERT_NE(rig.context.market_data->quotes.tick(67890), nullptr);
    EXPECT_EQ(rig.context.market_data->quotes.tick(67890)->volume, 1200u);
  }
  // The events alone do not show that the hook has run for both ticks, so this is waited for on
  // its own.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return marked.size() == 2;
  }));
  // Held until the test ends. The marking hook takes the same mutex, so a further valid tick sent
  // below would block the session.
  std::lock_guard lk(mu);
  EXPECT_THAT(marked, ElementsAre(std::pair<std::uint32_t, double>{12345, 100.50},
                                  std::pair<std::uint32_t, double>{67890, 200.25}));
  marked.clear();

  // A garbled binary message ends the connection.
  rig.ticker.send_binary(std::string("\x00\x01\x00\x09garbage!!", 13));
  EXPECT_EQ(error::api_error_text(ended(session)), "Malformed Kite binary frame");
}

// Time here is the manual clock's. The heartbeat arrives at 44 s, the check at 88 s finds only 44
// s of silence, and one second more reaches the limit of 45.
TEST_F(TickerSessionTest, FortyFiveSecondsOfSilenceEndTheSessionAndAnyFrameRestartsTheLimit) {
  auto session = open(Feed::Trading);
  // The session must be sleeping on its timer before the clock moves. Otherwise the limit would
  // start from the already advanced time and end later than the test expects.
  ASSERT_TRUE(rig.wait_sleepers(1));
  rig.clock->advance(44s);
  // A heartbeat on the trading socket is ignored but restarts the limit.
  rig.ticker.send_heartbeat();
  // A real pause, since nothing observable tells when the heartbeat was read. The sleeper count
  // alone could be met at once by the timer that was set before it.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(rig.wait_sleepers(1));
  rig.clock->advance(44s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(session.is_finished()) << "the limit was not restarted by the heartbeat";
  rig.clock->advance(1s);
  EXPECT_EQ(error::api_error_text(ended(session)), "Broker heartbeat timed out");
}

TEST_F(TickerSessionTest, KitesHeartbeatsKeepAQuietTradingSocketOpen) {
  auto session = open(Feed::Trading);
  ASSERT_TRUE(rig.wait_sleepers(1));
  rig.ticker.start_heartbeats(10ms);
  for (int i = 0; i < 3; ++i) {
    // Real time for several heartbeats, sent every 10 ms, to restart the limit between the steps.
    // If none were counted, the second step would reach 60 s and end the session.
    std::this_thread::sleep_for(300ms);
    rig.clock->advance(30s);  // 90 s in all, never 45 s after the last frame
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(session.is_finished());
  rig.ticker.go_silent();
  // Lets heartbeats already under way arrive first. One read after the clock moved would restart
  // the limit and the session would not time out.
  std::this_thread::sleep_for(100ms);
  rig.clock->advance(45s);
  EXPECT_EQ(error::api_error_text(ended(session)), "Broker heartbeat timed out");
}

TEST_F(TickerSessionTest, TokenExceptionOnEitherSocketInvalidatesTheSession) {
  for (Feed feed : {Feed::Market, Feed::Trading}) {
    SCOPED_TRACE(feed == Feed::Market ? "market" : "trading");
    // Each round needs a login of its own, because the exception in the round before removed the
    // token, and the session must carry the current generation.
    generation = rig.log_in();
    auto session = open(feed);
    rig.ticker.send_error("TokenException: Token is invalid or has expired");
    const ApiError end = ended(session);
    EXPECT_EQ(end.kind(), ApiError::Kind::Unauthorized);
    EXPECT_EQ(error::api_error_text(end), "Kite login required");
    // The session did not merely end: the store it shares with the rest of the rig has dropped the
    // access token.
    EXPECT_FALSE(rig.store->session_access_token().has_value());
    ASSERT_TRUE(rig.ticker.wait_for_live_sessions(0, 10000ms));
  }
}

TEST_F(TickerSessionTest, OtherKiteErrorsEndTheMarketSessionButNotTheTradingOne) {
  auto market = open(Feed::Market);
  rig.ticker.send_error("Invalid subscription");
  // The text is the back end's own wording, not the one Kite sent. The same wording goes to
  // clients as a notification on the market channel.
  EXPECT_EQ(error::api_error_text(ended(market)), "Kite rejected a market feed subscription");
  ASSERT_TRUE(rig.market_events.wait_for("notification"));
  EXPECT_EQ(
      rig.market_events.named("notification")[0].data,
      (nlohmann::json{{"message", "Kite rejected a market feed subscription"}, {"type", "error"}}));
  ASSERT_TRUE(rig.ticker.wait_for_live_sessions(0, 10000ms));

  auto trading = open(Feed::Trading);
  rig.ticker.send_error("Something went wrong");
  // Sent after the error as a marker. Once its order event is out, the earlier error has been
  // handled, so the notification can be read below without waiting.
  rig.ticker.send_order_postback({{"order_id", "1"}, {"instrument_token", 408065}});
  ASSERT_TRUE(rig.trading_events.wait_for("order"));
  EXPECT_EQ(rig.trading_events.named("notification")[0].data["message"],
            "Kite reported a stream error");
  EXPECT_FALSE(trading.is_finished());
  EXPECT_TRUE(rig.store->session_access_token().has_value());
  stop(trading);
}

TEST_F(TickerSessionTest, OrderPostbacksReachTheTradingChannelAfterTheInstrumentIsLookedUp) {
  std::vector<std::uint32_t> looked_up;
  // Records every token asked for, so that the second postback can be shown to cause no new
  // lookup.
  rig.context.services.lookup_instruments_by_tokens = [&](const std::vector<std::uint32_t>& t) {
    looked_up.insert(looked_up.end(), t.begin(), t.end());
    app::MasterInstrument row;
    row.instrument_token = t.at(0);
    row.tradingsymbol = "NIFTY25DEC26000CE";
    return std::expected<std::vector<app::MasterInstrument>, ApiError>(
        std::vector<app::MasterInstrument>{row});
  };
  bool cached_before_apply = false;
  rig.context.services.apply_order_update = [&](const app::ZerodhaState& state,
                                                const PostbackOrder& order) {
    std::shared_lock lk(state.instrument_cache->mu);
    // Looked up inside the hook, because only there can it be seen that the instrument was cached
    // before the order is applied. It is stored before the event is published, and the test reads
    // it after that event.
    cached_before_apply = state.instrument_cache->value.contains(order.instrument_token);
    module_events::publish_event(state.trading_events, "order", order.data);
    return std::expected<void, ApiError>{};
  };
  auto session = open(Feed::Trading);
  const nlohmann::json order = {
      {"order_id", "250101000000001"}, {"instrument_token", 9604354}, {"status", "COMPLETE"}};
  rig.ticker.send_order_postback(order);
  ASSERT_TRUE(rig.trading_events.wait_for("order"));
  EXPECT_EQ(rig.trading_events.named("order")[0].data, order);
  EXPECT_THAT(looked_up, ElementsAre(9604354u));
  EXPECT_TRUE(cached_before_apply);

  // A second postback for the same instrument needs no lookup.
  rig.ticker.send_order_postback(order);
  // The log keeps every event since the rig was made, so the second order is awaited as a count of
  // two.
  ASSERT_TRUE(rig.trading_events.wait_for("order", 2));
  EXPECT_EQ(looked_up.size(), 1u);
  stop(session);
}

TEST_F(TickerSessionTest, AFailedOrderUpdateIsReportedAndTheSessionContinues) {
  int applied = 0;
  rig.context.services.apply_order_update = [&](const app::ZerodhaState&, const PostbackOrder&) {
    // Fails on the first call only, so the second postback shows whether the session outlived the
    // failure.
    return ++applied == 1 ? std::expected<void, ApiError>(
                                std::unexpected(ApiError::sync("Order book is out of step")))
                          : std::expected<void, ApiError>{};
  };
  auto session = open(Feed::Trading);
  rig.ticker.send_order_postback({{"order_id", "1"}, {"instrument_token", 1}});
  ASSERT_TRUE(rig.trading_events.wait_for("notification"));
  // The hook's error text reaches clients unchanged, on the trading channel.
  EXPECT_EQ(rig.trading_events.named("notification")[0].data["message"],
            "Order book is out of step");
  rig.ticker.send_order_postback({{"order_id", "2"}, {"instrument_token", 1}});
  ASSERT_TRUE(eventually([&] { return applied == 2; }));
  EXPECT_FALSE(session.is_finished());
  stop(session);
}

// The trading socket is strict: unreadable JSON or a malformed order ends it, while readable
// messages of no interest are passed over. The market socket passes over unreadable text and
// orders alike, and ends here on an error report.
TEST_F(TickerSessionTest, TextFramesThatEndOrDoNotEndASession) {
  struct Case {
    Feed feed;
    std::string text;
    std::optional<std::string> ends_with;  // nullopt: the session goes on
  };
  // An order needs an instrument token that fits 32 bits: 4294967296 is one more than the largest.
  // The market case with two "type" members goes on although the second says error, since the
  // message as a whole is unreadable.
  const std::vector<Case> cases = {
      {Feed::Trading, "not json", "Malformed broker text event"},
      {Feed::Trading, R"({"type":"order","data":{"order_id":"1"}})", "Malformed order event"},
      {Feed::Trading, R"({"type":"order"})", "Malformed order event"},
      {Feed::Trading, R"({"type":"order","data":{"order_id":"1","instrument_token":4294967296}})",
       "Malformed order event"},
      {Feed::Trading, R"({"type":"message","data":"hello"})", std::nullopt},
      {Feed::Trading, "[1,2]", std::nullopt},
      // A repeated member or nesting 128 deep: not readable JSON.
      {Feed::Trading, R"({"type":"order","type":"message","data":"hello"})",
       "Malformed broker text event"},
      {Feed::Trading,
       R"({"type":"message","data":)" + std::string(128, '[') + std::string(128, ']') + "}",
       "Malformed broker text event"},
      {Feed::Market, "not json", std::nullopt},
      {Feed::Market, R"({"type":"message","type":"error","data":"Invalid subscription"})",
       std::nullopt},
      // A member named like the exception is no report of it.
      {Feed::Market, R"({"type":"error","data":"Invalid subscription","TokenException":1})",
       "Kite rejected a market feed subscription"},
      {Feed::Market, R"({"type":"order","data":{"order_id":"1","instrument_token":5}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto session = open(c.feed);
    rig.ticker.send_text(c.text);
    if (c.ends_with) {
      EXPECT_EQ(error::api_error_text(ended(session)), *c.ends_with);
    } else {
      // Still alive: a dead token still ends it, so the text was read and passed over.
      rig.ticker.send_error("TokenException");
      // Ending with Unauthorized shows that the session was still reading when the exception came.
      // An earlier end caused by the text itself would carry another error.
      EXPECT_EQ(ended(session).kind(), ApiError::Kind::Unauthorized);
      // The exception removed the token, so the next case needs a new login and its generation.
      generation = rig.log_in();
    }
    // The next open() waits for one live session and must not count this one.
    ASSERT_TRUE(rig.ticker.wait_for_live_sessions(0, 10000ms));
  }
  // Covers the malformed orders and also the well-formed one, which came in on the market socket.
  EXPECT_TRUE(rig.trading_events.named("order").empty());
}

// The search goes through nested objects and arrays but looks at values only, never at member
// names, and it is case-sensitive.
TEST(TokenException, IsFoundInTheTextValuesOfTheMessage) {
  struct Case {
    const char* text;
    bool dead_token;
  };
  const Case cases[] = {
      {R"({"type":"error","data":"TokenException: Token is invalid or has expired"})", true},
      {R"({"type":"error","data":"Token\u0045xception"})", true},
      {R"({"type":"error","data":{"error_type":"TokenException","message":"x"}})", true},
      {R"({"type":"error","data":["a",{"b":["TokenException"]}]})", true},
      {R"({"type":"error","data":"Invalid subscription"})", false},
      {R"({"type":"error","TokenException":"Invalid subscription"})", false},
      {R"({"type":"error","data":{"TokenException":1}})", false},
      {R"({"type":"error","data":"tokenexception"})", false},
  };
  for (const auto& c : cases) {
    auto message = foundation::json::parse(c.text);
    ASSERT_TRUE(message.has_value()) << c.text;
    EXPECT_EQ(reports_token_exception(*message), c.dead_token) << c.text;
  }
}

TEST_F(TickerSessionTest, TheTradingSessionSynchronisesPositionsOncePerConnection) {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> syncs;  // (connection id, generation)
  // Counts the syncs and then fails on purpose, so the test also shows that a failed sync does not
  // end the session.
  rig.context.services.run_position_sync =
      [&](app::ZerodhaState, std::uint64_t connection,
          std::uint64_t gen) -> rt::Task<std::expected<void, ApiError>> {
    {
      std::lock_guard lk(mu);
      syncs.emplace_back(connection, gen);
    }
    co_return std::unexpected(ApiError::sync("sync failed"));  // reported by the sync itself
  };
  {
    std::lock_guard lk(rig.state.trading->mu);
    // Set before the connection opens. The same 7 must come back as the connection id the sync
    // receives.
    rig.state.trading->value.connection_epoch = 7;
  }
  auto session = open(Feed::Trading);
  rig.ticker.send_heartbeat();
  // The heartbeat and this postback give the session two more frames after connecting. Neither may
  // start another sync, and the order event tells that both have been read.
  rig.ticker.send_order_postback({{"order_id", "1"}, {"instrument_token", 1}});
  ASSERT_TRUE(rig.trading_events.wait_for("order"));
  EXPECT_FALSE(session.is_finished());
  std::lock_guard lk(mu);
  EXPECT_THAT(syncs, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{7, generation}));
  stop(session);
}

// The hook adds the position tokens to the desired ones and accepts at most three. Adding 13 to
// {11,12} gives exactly three and passes; adding 14 and 15 would give five and is refused.
TEST(SubscriptionState, AFailedRecomputationLeavesTheStateAsItWas) {
  app::SubscriptionSet set;
  set.desired_tokens = {11, 12};
  set.position_tokens = {11};
  StreamServices services = default_stream_services();
  services.desired_subscription_tokens = [](app::SubscriptionSet& working,
                                            const std::vector<app::MasterInstrument>&) {
    // Inserts before it checks the size, so a refused call has already changed the working set.
    // The caller's set can stay as it was only if that change is not carried over to it.
    working.desired_tokens.insert(working.position_tokens.begin(), working.position_tokens.end());
    if (working.desired_tokens.size() > 3) {
      return std::expected<void, ApiError>(std::unexpected(ApiError::input("too many")));
    }
    return std::expected<void, ApiError>{};
  };
  ASSERT_TRUE(rebuild_subscription_state(set, {13}, {}, services).has_value());
  // The new positions replace the old ones, so 11 is no longer a position. It stays desired
  // because this hook only adds.
  EXPECT_EQ(set.position_tokens, (std::set<std::uint32_t>{13}));
  EXPECT_EQ(set.desired_tokens, (std::set<std::uint32_t>{11, 12, 13}));

  const auto before = set.desired_tokens;
  auto refused = rebuild_subscription_state(set, {14, 15}, {}, services);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error::api_error_text(refused.error()), "too many");
  // Both halves must be kept together: new positions beside the old desired set would leave 14 and
  // 15 held but not subscribed.
  EXPECT_EQ(set.position_tokens, (std::set<std::uint32_t>{13}));
  EXPECT_EQ(set.desired_tokens, before);
}

}  // namespace
}  // namespace zerodha_backend::market
