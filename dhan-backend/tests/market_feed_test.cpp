// The market-feed socket against the fake Dhan's feed over real sockets: the connect address,
// the subscriptions as differences, the decoded frames into the quote cache, every end of a
// connection reported and followed by a reconnect after the pause (on the rig's manual clock),
// and the close frame at shutdown.
#include "dhan-backend/src/feeds/market_feed.h"
#include "dhan-backend/src/market/events.h"
#include "dhan-backend/tests/backend_rig.h"
#include "testing/fakes/dhan/feed_frames.h"

#include <algorithm>
#include <numeric>

namespace dhan_backend::tests {
namespace market_feed_tests {

using nlohmann::json;
namespace feed = testing::fakes::dhan::feed;

constexpr std::uint32_t kNifty = 13;  // IDX_I 13
// A token carries the segment number from bit 28 up and the security ID below it. Segment 1 is
// NSE_EQ, so kEquity + 1333 is NSE_EQ 1333; kNifty is its bare ID because its segment is 0.
constexpr std::uint32_t kEquity = 1U << 28;

// Consecutive IDs from first to first + count - 1: equities(1, 250) ends at ID 250. A count of 0
// gives an empty set.
std::set<std::uint32_t> equities(std::uint32_t first, std::uint32_t count) {
  std::set<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i) out.insert(kEquity + first + i);
  return out;
}

// The 0 after the code is the segment, so the packet decodes to the token kNifty and its price can
// be looked up under that.
std::string nifty_at(float price) {
  return feed::ticker_packet({feed::kTickerCode, 0, static_cast<std::int32_t>(kNifty), price, 0});
}

TEST(DhanSubscriptions, EntriesFollowDhansOwnSubscribeRequest) {
  const json sample = json::parse(feed::fixture_text("feed_subscribe_request.json"));
  const std::vector<std::uint32_t> tokens{kEquity + 1333, (4U << 28) + 532540};
  const auto list = feeds::dhan_subscription_list(tokens);
  ASSERT_TRUE(list.has_value()) << list.error();
  const json message = feeds::dhan_subscription_message(*list, feeds::kSubscribeCode);
  EXPECT_EQ(message["InstrumentList"], sample["InstrumentList"]);
  EXPECT_EQ(message["InstrumentCount"], sample["InstrumentCount"]);
  // The exact text also fixes the types: SecurityId is a string, while the count and the request
  // code are numbers.
  EXPECT_EQ(message.dump(),
            R"({"InstrumentCount":2,"InstrumentList":[{"ExchangeSegment":"NSE_EQ","SecurityId":)"
            R"("1333"},{"ExchangeSegment":"BSE_EQ","SecurityId":"532540"}],"RequestCode":21})");
}

TEST(DhanSubscriptions, BadTokensAreRefusedWithTheirText) {
  struct Case {
    std::uint32_t token;
    std::string text;
  };
  // Segments 6 and 9 are refused whatever the ID. The last token has an accepted segment but the
  // ID 0, hence the other text.
  const std::vector<Case> cases{{(6U << 28) + 5, "Unsupported Dhan segment"},
                                {(9U << 28) + 5, "Unsupported Dhan segment"},
                                {2U << 28, "Invalid Dhan instrument token"}};
  for (const auto& c : cases) {
    // A good token goes first, so the case also shows that one bad token refuses the whole list.
    const std::vector<std::uint32_t> tokens{kEquity + 1, c.token};
    EXPECT_EQ(feeds::dhan_subscription_list(tokens).error(), c.text) << c.token;
  }
}

TEST(DhanSubscriptions, ChangesAreSentAsRunsOfAtMostAHundred) {
  const auto wanted = equities(1, 250);
  auto added = feeds::dhan_subscription_changes({}, wanted).value();
  ASSERT_EQ(added.size(), 3u);
  std::vector<std::size_t> counts;
  for (const auto& m : added) {
    EXPECT_EQ(m["RequestCode"], 21);
    counts.push_back(m["InstrumentCount"]);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(added[1]["InstrumentList"][0]["SecurityId"], "101");
  // The third run starts at 201, so its index 49 is 250, the last token wanted.
  EXPECT_EQ(added[2]["InstrumentList"][49]["SecurityId"], "250");

  auto fewer = wanted;
  // Erased out of order on purpose: the message below must list 3, 7 and 200 ascending.
  fewer.erase(kEquity + 7);
  fewer.erase(kEquity + 3);
  fewer.erase(kEquity + 200);
  fewer.insert(kEquity + 900);
  auto changed = feeds::dhan_subscription_changes(wanted, fewer).value();
  ASSERT_EQ(changed.size(), 2u);
  // Removals (22) go before additions (21), so a swap of instruments does not raise the active
  // count on the way.
  EXPECT_EQ(changed[0]["RequestCode"], 22);
  EXPECT_EQ(changed[0]["InstrumentList"],
            json::parse(R"([{"ExchangeSegment":"NSE_EQ","SecurityId":"3"},)"
                        R"({"ExchangeSegment":"NSE_EQ","SecurityId":"7"},)"
                        R"({"ExchangeSegment":"NSE_EQ","SecurityId":"200"}])"));
  EXPECT_EQ(changed[1]["RequestCode"], 21);
  EXPECT_EQ(changed[1]["InstrumentCount"], 1);

  // No difference gives no message at all, rather than one with an empty list.
  EXPECT_TRUE(feeds::dhan_subscription_changes(wanted, wanted).value().empty());
  EXPECT_TRUE(feeds::dhan_subscription_changes({}, {}).value().empty());
}

TEST(DhanFeedAddress, AppendsTheFourPairsInOrder) {
  // The token is form-encoded: the space becomes + and the plus becomes %2B. An unencoded plus
  // would be read back as a space and change the token.
  EXPECT_EQ(feeds::dhan_market_feed_address("wss://api-feed.dhan.co", "a b+c", "1000000001"),
            "wss://api-feed.dhan.co?version=2&token=a+b%2Bc&clientId=1000000001&authType=2");
  EXPECT_FALSE(feeds::dhan_market_feed_address("https://api-feed.dhan.co", "t", "1").has_value());
  EXPECT_FALSE(feeds::dhan_market_feed_address("not a url", "t", "1").has_value());
}

// Runs the backend against the fake feed. Sockets and threads work in real time, so results are
// polled with eventually; pauses and heartbeats follow the manual clock and move when a test
// advances it.
class DhanMarketFeed : public DhanFakeRig {
 public:
  testing::fakes::dhan::FakeMarketFeed& market() { return fake_.market_feed(); }

  // Started, signed in, the catalog loaded and the default chain subscribed.
  lib::DhanBrokerRuntime start_streaming() {
    auto started = start_over_fake();
    EXPECT_TRUE(started.has_value()) << started.error();
    // The indices come with the catalog, the chain's options with the default chain after it.
    EXPECT_TRUE(eventually([&] { return subscribed_all(*started->state); }, 10s));
    return std::move(*started);
  }
  // One live session, which has subscribed every token the state wants: the connection's
  // subscription is sent whole and the feed reads.
  bool subscribed_all(const lib::DhanState& state) {
    const auto wanted = dhan_backend::market::dhan_collect_feed_tokens(state);
    const auto subscribed = market().subscribed();
    // The bound of 6 keeps this from passing too early, while a small set without the chain's
    // options is wanted and already sent.
    return wanted && wanted->size() > 6 && subscribed.size() == 1 && subscribed[0] == *wanted;
  }

  // Copies the price out while market_mutex is held, as the tick pointer belongs to the cache.
  // Empty if the token has no tick yet. The price outlives a connection; the receive time that
  // fresh() looks at does not.
  std::optional<double> price(const lib::DhanState& state, std::uint32_t token) {
    std::lock_guard lock(state.market_mutex);
    const auto* tick = state.quotes.tick(token);
    if (!tick) return std::nullopt;
    return tick->last_price;
  }
  bool fresh(const lib::DhanState& state, std::uint32_t token) {
    std::lock_guard lock(state.market_mutex);
    return state.quotes.received_at(token).has_value();
  }

  // The end of a connection is over: its text is reported first, then the flag goes false and
  // the receive times are forgotten.
  bool ended_with(const lib::DhanState& state, std::string_view text) {
    // Waiting for the text alone would be a race: a test could see it and still find the flag true
    // or the old receive time in place.
    return lib::dhan_last_error(state) == text && !state.market_feed_connected.load() &&
           !fresh(state, kNifty);
  }

  // Moves the manual clock in steps of `step` until `done` holds (at most `steps` steps).
  bool advance_until(const std::function<bool()>& done, rt::Duration step, int steps = 20) {
    for (int i = 0; i < steps; ++i) {
      if (eventually(done, 100ms)) return true;
      monotonic_->advance(step);
    }
    return eventually(done, 1s);
  }

  void set_pins(const lib::DhanState& state, std::set<std::uint32_t> tokens) {
    {
      std::lock_guard lock(state.pins_mutex);
      // Replaces the whole chart entry, so tokens left out of the new set are unpinned.
      state.pins["chart"] = std::move(tokens);
    }
    // Notified after the lock is released, so that a woken waiter can take pins_mutex at once.
    state.feed_resubscribe_signal.notify_all();
  }
};

TEST_F(DhanMarketFeed, ConnectsWithTheSessionTokenAndSubscribesTheChainInAscendingRuns) {
  auto started = start_streaming();
  const auto queries = market().connect_queries();
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.front(),
            "version=2&token=" + fake_.access_token() + "&clientId=1000000001&authType=2");
  const auto subscribed = market().subscribed();
  ASSERT_EQ(subscribed.size(), 1u);
  EXPECT_TRUE(subscribed[0].contains(kNifty));
  auto wanted = dhan_backend::market::dhan_collect_feed_tokens(*started.state).value();
  EXPECT_EQ(subscribed[0], wanted);
  for (const auto& s : market().subscriptions()) {
    EXPECT_EQ(s.request_code, 21u);
    EXPECT_LE(s.tokens.size(), 100u);
    EXPECT_TRUE(std::ranges::is_sorted(s.tokens));
    EXPECT_EQ(s.message["InstrumentCount"], s.tokens.size());
  }
  (void)stop(std::move(started));
}

TEST_F(DhanMarketFeed, PinsAreSentAsDifferencesAndAnUnchangedSetSendsNothing) {
  auto started = start_streaming();
  const auto& state = *started.state;
  ASSERT_TRUE(eventually([&] { return !market().subscriptions().empty(); }));
  // The chain's own messages are already in the list, so what follows is counted from here.
  const std::size_t before = market().subscriptions().size();
  set_pins(state, equities(1, 250));
  ASSERT_TRUE(market().wait_for_subscriptions(before + 3, 5s));
  auto sent = market().subscriptions();
  std::vector<std::size_t> counts;
  for (std::size_t i = before; i < sent.size(); ++i) counts.push_back(sent[i].tokens.size());
  EXPECT_EQ(counts, (std::vector<std::size_t>{100, 100, 50}));

  auto fewer = equities(1, 250);
  fewer.erase(kEquity + 1);
  fewer.erase(kEquity + 2);
  fewer.erase(kEquity + 3);
  set_pins(state, fewer);
  // Three tokens removed fit in one message: before + 3 for the pins and one more makes before +
  // 4.
  ASSERT_TRUE(market().wait_for_subscriptions(before + 4, 5s));
  set_pins(state, fewer);
  // That nothing is sent cannot be waited for, so the feed gets 200 ms of real time in which a
  // wrong message would show up.
  std::this_thread::sleep_for(200ms);
  sent = market().subscriptions();
  ASSERT_EQ(sent.size(), before + 4);
  EXPECT_EQ(sent.back().request_code, 22u);
  EXPECT_EQ(sent.back().tokens,
            (std::vector<std::uint32_t>{kEquity + 1, kEquity + 2, kEquity + 3}));

  // Over 5,000: the connection ends with the text and the attempts go on reporting it.
  set_pins(state, equities(1, 5001));
  ASSERT_TRUE(eventually([&] {
    return lib::dhan_last_error(state) ==
           "Dhan supports at most 5,000 active instruments in this connection. Reduce "
           "subscription ranges or chart pins.";
  }));
  EXPECT_TRUE(eventually([&] { return market().live_sessions() == 0; }));
  (void)stop(std::move(started));
}

TEST_F(DhanMarketFeed, ADecodingErrorKeepsTheEarlierFramesAndPublishesNoneOfItsOwn) {
  auto started = start_streaming();
  const auto& state = *started.state;
  // Nine good frames, 22001 to 22009, each in a message of its own, so the last one sets the price
  // expected below.
  for (int i = 1; i <= 9; ++i) market().push_binary(nifty_at(22000.0F + static_cast<float>(i)));
  // The tenth message holds a good packet at 23000 followed by one with the unknown code 99. The
  // price must stay at 22009: a message is decoded whole before its quotes are published.
  market().push_binary(
      feed::feed_message({nifty_at(23000.0F), feed::blank_packet(99, 16, 2, 35000)}));
  ASSERT_TRUE(eventually([&] { return ended_with(state, "Unsupported Dhan feed response code"); }))
      << lib::dhan_last_error(state);
  EXPECT_EQ(price(state, kNifty), 22009.0);
  EXPECT_FALSE(state.market_feed_connected.load());
  EXPECT_FALSE(fresh(state, kNifty));
  (void)stop(std::move(started));
}

TEST_F(DhanMarketFeed, ADroppedFeedIsReportedAndReconnectsWithTheWholeSubscription) {
  auto started = start_streaming();
  const auto& state = *started.state;
  const auto first = market().subscribed().at(0);
  market().push_binary(nifty_at(22100.0F));
  ASSERT_TRUE(eventually([&] { return state.market_feed_connected.load(); }));
  // Read without waiting, so the quote has to be in the cache by the time the flag is seen true.
  EXPECT_EQ(price(state, kNifty), 22100.0);
  EXPECT_TRUE(fresh(state, kNifty));

  market().drop();
  ASSERT_TRUE(eventually([&] { return ended_with(state, "Dhan market socket closed"); }))
      << lib::dhan_last_error(state);
  EXPECT_FALSE(state.market_feed_connected.load());
  EXPECT_FALSE(fresh(state, kNifty));
  // The pause before a reconnect runs on the manual clock, which has not moved, so there is still
  // just the first session.
  EXPECT_EQ(market().sessions(), 1u);

  ASSERT_TRUE(advance_until([&] { return market().sessions() == 2; }, 1s));
  ASSERT_TRUE(market().wait_for_subscribed(first.size(), 5s));
  // The new connection starts with nothing subscribed and needs the full set again, not the
  // difference from what the old one had.
  EXPECT_EQ(market().subscribed().at(0), first);
  market().push_binary(nifty_at(22200.0F));
  EXPECT_TRUE(
      eventually([&] { return state.market_feed_connected.load() && fresh(state, kNifty); }));
  (void)stop(std::move(started));
}

TEST_F(DhanMarketFeed, EveryEndOfAConnectionReadsAsItsCause) {
  struct Case {
    std::function<void(testing::fakes::dhan::FakeMarketFeed&)> fault;
    std::string text;
  };
  const std::vector<Case> cases{
      {[](auto& m) { m.close_sessions(); }, "Dhan market socket closed"},
      {[](auto& m) { m.push_binary(feed::disconnect_packet(805)); },
       "Dhan feed disconnected; check token validity and data subscription."},
      {[](auto& m) { m.push_undecodable(); }, "Unsupported Dhan feed response code"},
  };
  auto started = start_streaming();
  const auto& state = *started.state;
  // Counts the sessions expected so far. Each fault ends one and the reconnect adds one, so after
  // the three cases it stands at 4.
  std::size_t sessions = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(market().wait_for_sessions(sessions, 5s));
    // The fault waits for the whole subscription, as a connection that ends during a send reports
    // another text.
    ASSERT_TRUE(eventually([&] { return subscribed_all(state); })) << c.text;
    c.fault(market());
    ASSERT_TRUE(eventually([&] { return lib::dhan_last_error(state) == c.text; }))
        << c.text << " / " << lib::dhan_last_error(state);
    ++sessions;
    ASSERT_TRUE(advance_until([&] { return market().sessions() >= sessions; }, 1s)) << c.text;
  }
  // A refused upgrade is an attempt that fails with the connect text, again after each pause.
  // The drop comes once the last connection has sent its whole subscription: a drop during the
  // handshake or a subscription send ends it with another text.
  ASSERT_TRUE(eventually([&] { return subscribed_all(state); }));
  // Set before the drop, so that the first attempt after it is refused already.
  market().refuse_upgrade(503);
  market().drop();
  ASSERT_TRUE(eventually([&] {
    return lib::dhan_last_error(state) == "Dhan market socket closed";
  })) << lib::dhan_last_error(state);
  // Refused attempts are in this list too, so two more queries mean two failed attempts, with a
  // pause between them.
  const std::size_t queries = market().connect_queries().size();
  ASSERT_TRUE(advance_until(
      [&] {
        return market().connect_queries().size() >= queries + 2 &&
               lib::dhan_last_error(state) == "Dhan market WebSocket connection failed";
      },
      1s));
  market().refuse_upgrade(0);
  // With the refusal lifted, a fifth session shows that the feed kept trying after its failures.
  ASSERT_TRUE(advance_until([&] { return market().sessions() > sessions; }, 1s));
  (void)stop(std::move(started));
}

TEST_F(DhanMarketFeed, PingsKeepASilentConnectionUpAndTextFramesDoNot) {
  auto started = start_streaming();
  const auto& state = *started.state;
  // Six steps of 10 s make 60 s without data, well over the 40 s limit. The short real sleep lets
  // the feed read each ping before the clock moves on.
  for (int i = 0; i < 6; ++i) {
    monotonic_->advance(10s);
    market().ping();
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(market().sessions(), 1u);
  EXPECT_EQ(market().live_sessions(), 1u);
  EXPECT_NE(lib::dhan_last_error(state), "Dhan market heartbeat timed out");

  // Here the clock moves after the frame, so the end of the loop is exactly 40 s after the last
  // ping, and the limit is passed only beyond 40 s.
  for (int i = 0; i < 4; ++i) {
    market().push_text(R"({"type":"status"})");
    std::this_thread::sleep_for(50ms);
    monotonic_->advance(10s);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(market().live_sessions(), 1u) << "40 s is not yet over 40 s";
  // Twenty steps of 1 s reach 60 s after the last ping. If text frames counted, the last one, sent
  // at 30 s, would put the timeout off until after 70 s and this would fail.
  EXPECT_TRUE(advance_until(
      [&] { return lib::dhan_last_error(state) == "Dhan market heartbeat timed out"; }, 1s));
  (void)stop(std::move(started));
}

TEST_F(DhanMarketFeed, ShutdownClosesTheConnectionAndEndsAPauseAtOnce) {
  {
    auto started = start_streaming();
    (void)stop(std::move(started));
    // The fake may record the close frame a little after stop returns, so it is polled for.
    EXPECT_TRUE(eventually([&] {
      return std::ranges::any_of(fake_.server().frames(), [](const auto& f) {
        return f.path == "/" && f.message.kind == foundation::net::FrameKind::Close;
      });
    }));
  }
  auto started = start_streaming();
  // The fake also counted the session of the first start, so the later check compares with this
  // number instead of 1.
  const std::size_t sessions = market().sessions();
  market().drop();
  ASSERT_TRUE(eventually(
      [&] { return lib::dhan_last_error(*started.state) == "Dhan market socket closed"; }));
  // The feed is now in its reconnect pause and nobody advances the manual clock, so the stop
  // itself has to end the pause. The limit is therefore measured on the real clock.
  const auto begun = std::chrono::steady_clock::now();
  (void)stop(std::move(started));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  // Ending the pause must lead out of the loop, not into another connection.
  EXPECT_EQ(market().sessions(), sessions);
}

}  // namespace market_feed_tests
}  // namespace dhan_backend::tests
