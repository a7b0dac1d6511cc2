// The feeds of a started back end dropped and restored against the fakes: what a reconnect
// announces on the streams, and that an order that filled while the order feed was down shows
// without anybody reloading by hand.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"
#include "testing/fakes/kotak/fake_order_feed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace fk = testing::fakes::kotak;
namespace me = revud_iri_diradad::module_events;

// A position item of Kotak's book on token 35001, bought `net` at 100.0.
json held(std::int64_t net) {
  // Kotak's book carries quantities and amounts as text. Nothing is sold, so the bought quantity
  // is the net one: for 75, flBuyQty is "75" and buyAmt is "7500.00".
  return {{"actId", "YX1AB"},     {"exSeg", "nse_fo"},
          {"trdSym", "NIFTYFUT"}, {"tok", "35001"},
          {"prod", "NRML"},       {"flBuyQty", std::to_string(net)},
          {"flSellQty", "0"},     {"buyAmt", std::to_string(net * 100) + ".00"},
          {"sellAmt", "0.00"},    {"lotSz", "75"},
          {"multiplier", "1"}};
}

// Adds to the back end fixture what both reconnect tests need: reading a broadcast stream up to a
// wanted event, and short reconnect delays so that a dropped feed returns well within the reading
// limit.
class KotakFeedReconnectTest : public KotakBackendTest {
 protected:
  using Stream = rt::broadcast::Receiver<me::Envelope>;

  // Envelopes of `stream` until one satisfies `wanted` (it included) or `limit` passes.
  std::vector<json> until(Stream& stream, const std::function<bool(const json&)>& wanted,
                          std::chrono::milliseconds limit = 5000ms) {
    std::vector<json> out;
    // One deadline covers the whole call. Each wait below gets just the time that is left, so a
    // steady flow of unwanted events cannot extend it.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= rt::Duration::zero()) return out;
      // The result has two layers: the outer one is empty when the time ran out, the inner one
      // when the receiver reports a lag. On a timeout the caller gets what was collected so far,
      // so it has to check that the wanted event is really there.
      auto next = rt_.block_on(rt::timeout(left, stream.recv()));
      if (!next) return out;
      if (!*next) continue;  // a lag report
      out.push_back(***next);
      if (wanted(out.back())) return out;
    }
  }
  static bool is(const json& e, std::string_view event) { return e.value("event", "") == event; }
  // The events' names, in order.
  static std::vector<std::string> names(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("event", ""));
    return out;
  }
  // Call this before connecting the feed. The settings belong to a client shared with the back
  // end, so they are changed under its mutex. The coroutine uses the lambda's captured reference,
  // which stays valid because block_on finishes the task before the temporary lambda is destroyed.
  template <class Client>
  void shorten(foundation::runtime::AsyncLocked<Client>& client) {
    rt_.block_on([&]() -> rt::Task<void> {
      auto guard = co_await client.mutex.lock();
      client.value.reconnect = {5, 30ms, 30ms};
    }());
  }
};

TEST_F(KotakFeedReconnectTest, AFillDuringAnOrderFeedGapShowsOnceTheFeedIsBack) {
  auto& r = started(config());
  store_trade_session(r);
  fk::FakeOrderBook book(kotak_);
  // The book and the order feed below accept the same token and session id pair.
  book.accept_session("tok-1", "sid-1");
  const auto number = book.add(json{{"nOrdNo", "K1"},
                                    {"exSeg", "nse_fo"},
                                    {"tok", "35001"},
                                    {"trdSym", "NIFTYFUT"},
                                    {"prod", "NRML"},
                                    {"trnsTp", "B"},
                                    {"ordSt", "open"},
                                    {"qty", 75},
                                    {"fldQty", 0}});
  // The account starts without positions, so the position event of the first connect holds an
  // empty array and is easily told from the one that follows the fill.
  fk::serve_positions(kotak_, fk::positions_reply(fk::PositionsShape::DataArray, {}));
  shorten(*r.state->order_feed);
  // Subscribed before the feed connects, so that the announcements of the first connect can be
  // read.
  auto stream = r.trading_events.subscribe();

  fk::FakeOrderFeed feed("tok-1", "sid-1");
  connect_order_feed(r, feed);
  // The first connect is announced like every later one.
  auto first = until(stream, [](const json& e) { return is(e, "position"); });
  EXPECT_EQ(names(first),
            (std::vector<std::string>{"connection_status", "resync_required", "position"}));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["data"], (json{{"connected", true}, {"status", "Connected"}}));
  EXPECT_EQ(first[1]["data"], (json{{"reason", "Order feed connected"}}));
  EXPECT_EQ(first[2]["data"]["positions"], json::array());

  // Down; the order fills at Kotak meanwhile, and the feed never says so.
  feed.refuse_upgrade(500);
  feed.drop();
  ASSERT_TRUE(eventually([&] { return !kotak_order_feed_connected(*r.state); }));
  // Changed only once the feed is seen to be down, so the fill can become known through the reads
  // made after the reconnect.
  book.set(number, "ordSt", "complete");
  book.set(number, "fldQty", 75);
  fk::serve_positions(kotak_, fk::positions_reply(fk::PositionsShape::DataArray, {held(75)}));
  // Counted while upgrades are still refused. Taken after the next line, the count could already
  // include the read made by the reconnect.
  const auto reads_before = kotak_.rest_calls(fk::kPositionsPath).size();
  feed.refuse_upgrade(0);

  // Back: announced, the clients told to reload, and the position seeded again with the fill.
  auto back = until(
      stream, [](const json& e) { return is(e, "position") && !e["data"]["positions"].empty(); });
  ASSERT_FALSE(back.empty());
  // Tells a real match from a timeout, where the last event may be of another kind.
  ASSERT_TRUE(is(back.back(), "position")) << json(back).dump();
  // The seeded position is converted on the way: the text quantity becomes the number 75, and
  // nse_fo becomes NFO.
  EXPECT_EQ(back.back()["data"]["positions"][0]["net_qty"], 75);
  EXPECT_EQ(back.back()["data"]["positions"][0]["exchange_segment"], "NFO");
  // Searched for rather than taken by index, since events from the time without a connection may
  // come before it.
  const auto up = std::find_if(back.begin(), back.end(), [](const json& e) {
    return is(e, "connection_status") && e["data"]["connected"] == true;
  });
  ASSERT_NE(up, back.end()) << json(back).dump();
  EXPECT_EQ((*up)["data"], (json{{"connected", true}, {"status", "Connected"}}));
  ASSERT_TRUE(std::any_of(back.begin(), back.end(), [](const json& e) {
    return is(e, "resync_required") && e["data"] == json{{"reason", "Order feed connected"}};
  })) << json(back).dump();
  // One reconnect reads the positions exactly once.
  EXPECT_EQ(kotak_.rest_calls(fk::kPositionsPath).size(), reads_before + 1);

  // The reload the clients were told to make shows the fill.
  auto orders = call(r, net::Request("GET", "/api/trading/orders"));
  ASSERT_EQ(orders.status, 200);
  const auto body = foundation::json::parse(orders.body).value_or(json());
  ASSERT_EQ(body["data"].size(), 1u) << orders.body;
  EXPECT_EQ(body["data"][0]["ordSt"], "complete");
  EXPECT_EQ(body["data"][0]["fldQty"], 75);
}

TEST_F(KotakFeedReconnectTest, AMarketFeedReconnectIsAnnouncedAfterItsReplay) {
  auto& r = started(config());
  shorten(*r.state->market_feed);
  auto stream = r.market_events.subscribe();
  FakeSfeed feed("sid-1", "YX1AB");
  connect_market_feed(r, feed);
  auto first = until(stream, [](const json& e) { return is(e, "resync_required"); });
  EXPECT_EQ(names(first), (std::vector<std::string>{"connection_status", "resync_required"}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["data"], (json{{"connected", true}, {"status", "Connected"}}));
  EXPECT_EQ(first[1]["data"], (json{{"reason", "Market feed connected"}}));

  // Puts one scrip into the subscription book, so that the reconnect has something to replay. This
  // needs the connected feed from above.
  auto subscribed = rt_.block_on(revud_iri_diradad::market::feed::client::kotak_feed_request(
      {r.state->subscriptions.commands, r.state->subscriptions.connected}, {{"nse_fo", "35001"}},
      revud_iri_diradad::market::feed::client::FeedIntent::Scrips));
  ASSERT_TRUE(subscribed);
  // Taken before the drop, so that waiting for one more session proves a new login rather than
  // finding the old one.
  const auto authed = feed.authenticated_sessions();
  feed.drop();
  auto back = until(stream, [](const json& e) { return is(e, "resync_required"); });
  ASSERT_TRUE(feed.wait_for_authenticated(authed + 1, 1000ms));
  ASSERT_GE(back.size(), 2u) << json(back).dump();
  // Looked at from the end, because the loss of the connection may have put other events in front.
  // The status has to come directly before the resync request.
  EXPECT_EQ(back[back.size() - 2]["event"], "connection_status");
  EXPECT_EQ(back[back.size() - 2]["data"], (json{{"connected", true}, {"status", "Connected"}}));
  EXPECT_EQ(back.back()["data"], (json{{"reason", "Market feed connected"}}));
  // Announced only once the book was replayed.
  const auto texts = feed.texts();
  // The request joins segment and token with a bar, so the pair nse_fo and 35001 is sent as
  // "nse_fo|35001".
  EXPECT_EQ(texts.back(),
            R"({"ack_symbol":true,"event":"subscribeScrips","inputtoken":"nse_fo|35001"})");
}

}  // namespace
