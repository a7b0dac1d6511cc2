// The market event fan-out of decoded Fyers updates and the chain quotes seeded into the cache.
#include "fyers-backend/src/market/events.h"
#include "fyers-backend/tests/market_rig.h"

#include "foundation/src/time/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

using fyers_backend::market::fyers_publish_ticks;
using fyers_backend::market::fyers_seed_quote;
using fyers_backend::market::fyers_tick_json;
using nlohmann::json;

class FyersFanout : public FyersMarketRig {
 protected:
  // The catalog has to be in place before any update, because an update for a token outside it is
  // dropped.
  FyersFanout() { install_catalog(nifty_catalog()); }

  // Copies the tick while the lock is held; the pointer refers into the cache and must not be used
  // after the lock is released.
  std::optional<Tick> cached(std::uint32_t token) {
    std::lock_guard lock(state().quotes_mu);
    const Tick* t = state().quotes.tick(token);
    return t ? std::optional<Tick>(*t) : std::nullopt;
  }
  // Set only by a feed update with a usable price. Depth updates and chain quotes leave it as it
  // was, so it is empty for a contract the feed has never priced.
  std::optional<rt::SystemTime> received(std::uint32_t token) {
    std::lock_guard lock(state().quotes_mu);
    return state().quotes.received_at(token);
  }
  bool fresh(std::uint32_t token) {
    std::lock_guard lock(state().quotes_mu);
    return state().quotes.is_quote_fresh(token);
  }
};

TEST_F(FyersFanout, TheFirstUpdateOfAnOptionIsCachedAndPublishedAsDecoded) {
  Tick t = full_tick(12, 151.25);
  t.oi = 90000;
  t.volume = 1200;
  t.last_quantity = 75;
  t.average_price = 149.5;
  t.buy = depth({{150, 151.2, 3}});
  fyers_publish_ticks(state(), t);

  ASSERT_TRUE(cached(12));
  // With nothing cached before, there is nothing to merge, so the tick is stored field for field.
  EXPECT_EQ(*cached(12), t);
  EXPECT_TRUE(fresh(12));
  const auto events = drain();
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"market_data", "option_chain_delta", "oi_update"}));
  EXPECT_EQ(events[0].data,
            (json{{"instrument_id", 12}, {"price", 151.25}, {"tick", json(fyers_tick_json(t))}}));
  // The object comparison above ignores key order; this text comparison fixes it.
  EXPECT_EQ(events[0].data.dump(), std::string(R"({"instrument_id":12,"price":151.25,"tick":)") +
                                       json(fyers_tick_json(t)).dump() + "}");
  EXPECT_EQ(events[1].data.dump(),
            R"({"expiry":"2026-03-10","index":"NIFTY","instrument_id":12,"option_type":"CE",)"
            R"("price":151.25,"straddle":null,"strike":22000.0})");
  EXPECT_EQ(events[2].data.dump(),
            R"({"expiry":"2026-03-10","index":"NIFTY","instrument_id":12,"open_interest":90000,)"
            R"("option_type":"CE","strike":22000.0})");
  // Events are stamped from the test's wall clock in UTC, where 04:00 is 09:30 IST.
  EXPECT_EQ(events[0].ts, "2026-03-05T04:00:00+00:00");
}

// One frame's updates are merged in order (a later update of a token over the earlier one), a
// token outside the catalog is dropped, and the events follow in frame order, as one update at a
// time gives them.
TEST_F(FyersFanout, AFramesUpdatesMergeInOrderAndPublishInFrameOrder) {
  Tick first = full_tick(12, 151.25);
  first.oi = 90000;
  first.volume = 1200;
  // Placed in the middle of the frame, so that dropping it must not stop the updates behind it.
  Tick outside = full_tick(999, 10.0);
  Tick depth_only;
  // Built from an empty tick with no price set, so it can give only a depth event.
  depth_only.instrument_token = 21;
  depth_only.mode = TickMode::Depth;
  depth_only.buy = depth({{300, 139.95, 4}});
  Tick second = full_tick(12, 151.3);  // no oi or volume of its own
  std::vector<Tick> frame = {first, outside, depth_only, second};
  fyers_publish_ticks(state(), std::span<Tick>(frame));

  const auto after = cached(12);
  ASSERT_TRUE(after);
  // The price is the later one, while open interest and volume survive from the first update
  // because the second had none.
  EXPECT_EQ(after->last_price, 151.3);
  EXPECT_EQ(after->oi, 90000);
  EXPECT_EQ(after->volume, 1200);
  const auto events = drain();
  ASSERT_EQ(names(events), (std::vector<std::string>{"market_data", "option_chain_delta",
                                                     "oi_update", "depth_update", "market_data",
                                                     "option_chain_delta", "oi_update"}));
  // The first update gives events 0 to 2 and the depth update event 3, so index 4 is the second
  // market event. It carries the merged tick, not the bare update, which is also why an
  // `oi_update` follows.
  EXPECT_EQ(events[4].data.dump(), std::string(R"({"instrument_id":12,"price":151.3,"tick":)") +
                                       json(fyers_tick_json(*after)).dump() + "}");
  // Both in the same millisecond: the store keeps the later one.
  const auto records = tick_records("12:NFO:NSE:NIFTY12CE");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["price"], 151.3);
}

TEST_F(FyersFanout, ADepthUpdateReplacesDepthKeepsThePriceAndNeverKeepsTheQuoteFresh) {
  Tick priced = full_tick(21, 140.0);
  // Set so that the merge has a trade time to keep, since the depth update brings none.
  priced.last_trade_time = 1772683200;
  priced.buy = depth({{75, 139.9, 1}, {150, 139.8, 2}, {225, 139.7, 3}});
  priced.sell = depth({{75, 140.1, 1}});
  fyers_publish_ticks(state(), priced);
  const auto stored_at = received(21);
  ASSERT_TRUE(stored_at);
  (void)drain();

  // Time moves on before the depth update, so a receive time renewed by mistake would differ from
  // `stored_at`.
  wall_->advance(5s);
  Tick update;
  update.instrument_token = 21;
  update.mode = TickMode::Depth;
  update.buy = depth({{300, 139.95, 4}, {75, 139.9, 1}});
  update.sell = depth({{600, 140.05, 6}, {75, 140.1, 1}});
  fyers_publish_ticks(state(), update);

  const auto after = cached(21);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->last_price, 140.0);
  EXPECT_EQ(after->last_trade_time, priced.last_trade_time);
  // Two new levels take the place of three cached ones; the old third level must not remain.
  EXPECT_EQ(after->buy, update.buy);
  EXPECT_EQ(after->sell, update.sell);
  EXPECT_EQ(received(21), stored_at);
  auto events = drain();
  ASSERT_EQ(names(events), std::vector<std::string>{"depth_update"});
  // The event carries the merged tick, so a listener sees the kept price beside the new depth.
  // There is no separate `price` key as in `market_data`.
  EXPECT_EQ(events[0].data, (json{{"instrument_id", 21}, {"tick", json(fyers_tick_json(*after))}}));

  // Depth keeps arriving, but 15 s after the last priced update the quote is stale.
  for (int i = 0; i < 3; ++i) {
    // Together with the first 5 s, three steps of 4 s make 17 s since the last price, past the
    // limit of 15 s.
    wall_->advance(4s);
    fyers_publish_ticks(state(), update);
  }
  EXPECT_FALSE(fresh(21));
  EXPECT_EQ(names(drain()), std::vector<std::string>(3, "depth_update"));
  // Only the priced update was recorded for the charts; none of the four depth updates added a
  // record.
  EXPECT_TRUE(tick_records("21:NFO:NSE:NIFTY21PE").size() == 1);
}

TEST_F(FyersFanout, DepthSidesMergeByTheUpdatesMode) {
  // Each level is quantity, price, number of orders, with the best level first.
  const DepthSide five = depth({{10, 100, 1}, {20, 99, 2}, {30, 98, 3}, {40, 97, 4}, {50, 96, 5}});
  const DepthSide one_new = depth({{11, 100.5, 1}});
  const DepthSide two_new = depth({{11, 100.5, 1}, {12, 100.4, 2}});
  // A side is normally replaced by whatever the update brings. Two exceptions: an empty side keeps
  // the cached one, and in Full mode a single level over several cached ones replaces just the
  // best. So {11, 100.5, 1} over five levels leaves the other four in place, while the same level
  // in Depth mode becomes the whole side.
  const struct {
    const char* name;
    TickMode mode;
    DepthSide cached_bids, update_bids;
    DepthSide expected_bids;
  } cases[] = {
      {"full, one level over five: best replaced", TickMode::Full, five, one_new,
       depth({{11, 100.5, 1}, {20, 99, 2}, {30, 98, 3}, {40, 97, 4}, {50, 96, 5}})},
      {"depth, two levels: the whole side", TickMode::Depth, five, two_new, two_new},
      {"depth, one level over five: as it came", TickMode::Depth, five, one_new, one_new},
      {"full, two levels: as they came", TickMode::Full, five, two_new, two_new},
      {"full, one level over one", TickMode::Full, depth({{10, 100, 1}}), one_new, one_new},
      {"no levels: the cached side", TickMode::Full, five, DepthSide{}, five},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that its first tick is stored as it is and not merged with the
    // previous case.
    state().quotes.clear();
    Tick first = full_tick(13, 120.0);
    first.buy = c.cached_bids;
    first.sell = five;
    fyers_publish_ticks(state(), first);
    // A depth update carries no price, so it gets 0.0; a full one needs a price above 0.
    Tick update = full_tick(13, c.mode == TickMode::Depth ? 0.0 : 120.5);
    update.mode = c.mode;
    update.buy = c.update_bids;  // the ask side stays empty: the cached asks are kept
    fyers_publish_ticks(state(), update);
    const auto after = cached(13);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->buy, c.expected_bids);
    EXPECT_EQ(after->sell, five);
  }
}

TEST_F(FyersFanout, MissingFieldsComeFromTheCachedTickAndPresentOnesWin) {
  Tick first = full_tick(11, 250.0);
  first.oi = 5000;
  first.close = 240.0;
  first.volume = 900;
  first.open = 245.0;
  first.high = 255.0;
  first.low = 238.0;
  first.average_price = 247.0;
  first.last_quantity = 75;
  first.total_buy = 1000;
  first.total_sell = 2000;
  first.exchange_timestamp = 1772683100;
  first.last_trade_time = 1772683000;
  // This field and `oi_high` are given values only to show that they are not carried over.
  first.price_change = 12;
  first.oi_high = 6000;
  fyers_publish_ticks(state(), first);
  (void)drain();

  Tick update = full_tick(11, 251.0);
  // Only the price, the volume and the mode are new; the remaining fields have to come from the
  // cache.
  update.volume = 975;
  update.mode = TickMode::Quote;
  fyers_publish_ticks(state(), update);
  // Starts from the first tick and changes just what the update may change, so a field missed by
  // the merge shows up in the comparison.
  Tick expected = first;
  expected.last_price = 251.0;
  expected.volume = 975;
  expected.mode = TickMode::Quote;
  expected.price_change.reset();  // not merged
  expected.oi_high.reset();
  ASSERT_TRUE(cached(11));
  EXPECT_EQ(*cached(11), expected);
  // Without an oi of its own, the cached one goes out.
  const auto events = drain();
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"market_data", "option_chain_delta", "oi_update"}));
  EXPECT_EQ(events[2].data["open_interest"], 5000);
  EXPECT_TRUE(events[1].data["straddle"].is_null());
}

TEST_F(FyersFanout, AnIndexPublishesItsSpotAndAFutureOnlyItsMarketData) {
  fyers_publish_ticks(state(), full_tick(kNifty, 22010.5));
  auto events = drain();
  ASSERT_EQ(names(events), (std::vector<std::string>{"market_data", "spot_update"}));
  // An index has a spot price in place of strike and option type, so neither a chain event nor an
  // open interest event is sent.
  EXPECT_EQ(events[1].data.dump(), R"({"index":"NIFTY","spot":22010.5})");

  fyers_publish_ticks(state(), full_tick(kFuture, 22100.0));
  EXPECT_EQ(names(drain()), std::vector<std::string>{"market_data"});
  // The index and the future are both recorded for the charts, although they publish fewer events
  // than an option.
  EXPECT_EQ(tick_records("50:NFO:NSE:NIFTY50").size(), 1u);
  EXPECT_EQ(tick_records("1:NSE:NSE:NIFTY-INDEX").size(), 1u);
}

TEST_F(FyersFanout, AnUpdateOutsideTheCatalogChangesNothing) {
  fyers_publish_ticks(state(), full_tick(999, 10.0));
  EXPECT_FALSE(cached(999));
  // The whole cache is checked for size, in case the update was stored under some other token.
  EXPECT_EQ(state().quotes.size(), 0u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(FyersFanout, ATickRecordIsKeyedByTokenExchangeAndSymbolWithSixKeys) {
  // Moves the clock to a fraction of a second so that the milliseconds show: 1772683200 s plus
  // 1.234 s is recorded as 1772683201234.
  wall_->advance(1234ms);
  Tick t = full_tick(22, 99.5);
  t.last_quantity = 150;
  t.volume = 30000;
  t.average_price = 98.75;
  t.oi = 4200;
  fyers_publish_ticks(state(), t);
  fyers_publish_ticks(state(), full_tick(23, 80.0));
  const auto records = tick_records("22:NFO:NSE:NIFTY22PE");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dump(), R"({"average_traded_price":98.75,"oi":4200,"price":99.5,"qty":150,)"
                               R"("timestamp":1772683201234,"total_traded_quantity":30000})");
  const auto bare = tick_records("23:NFO:NSE:NIFTY23PE");
  ASSERT_EQ(bare.size(), 1u);
  // Values the update lacks are written as null, so a record has the same six keys in every case.
  EXPECT_EQ(bare[0].dump(), R"({"average_traded_price":null,"oi":null,"price":80.0,"qty":null,)"
                            R"("timestamp":1772683201234,"total_traded_quantity":null})");
}

TEST_F(FyersFanout, BadPricesAndLevelsLeaveTheCacheAndTheChartHistoryConsistent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A first update without a usable price is cached as it came and goes out as depth only.
  for (const double price : {nan, -5.0}) {
    SCOPED_TRACE(price);
    // Without this the second price would meet a cached tick and take the merge path, not that of
    // a first update.
    state().quotes.clear();
    fyers_publish_ticks(state(), full_tick(11, price));
    ASSERT_TRUE(cached(11));
    // The tick is in the cache but does not count as priced, so it has no receive time.
    EXPECT_FALSE(received(11));
    const auto events = drain();
    ASSERT_EQ(names(events), std::vector<std::string>{"depth_update"});
    const json& last = events[0].data["tick"]["last_price"];
    // JSON has no NaN, so it goes out as null, whereas -5.0 is an ordinary number and passes
    // unchanged.
    EXPECT_TRUE(std::isnan(price) ? last.is_null() : last == -5.0);
  }
  // Over a priced tick, NaN and negative prices keep the cached price.
  fyers_publish_ticks(state(), full_tick(12, 150.0));
  (void)drain();
  // Zero is tested too, since a price has to be above 0 to replace the cached one. The update then
  // counts as depth only.
  for (const double price : {nan, -1.0, 0.0}) {
    fyers_publish_ticks(state(), full_tick(12, price));
    EXPECT_EQ(cached(12)->last_price, 150.0);
  }
  EXPECT_EQ(names(drain()), std::vector<std::string>(3, "depth_update"));
  // An infinite price is above 0: stored and published, written as null.
  Tick zero_level = full_tick(13, inf);
  // A level with zero quantity and no orders is kept and published, not filtered out.
  zero_level.buy = depth({{0, 100.0, 0}});
  fyers_publish_ticks(state(), zero_level);
  const auto events = drain();
  // There is no `oi_update` because neither this tick nor the cache holds an open interest.
  ASSERT_EQ(names(events), (std::vector<std::string>{"market_data", "option_chain_delta"}));
  EXPECT_TRUE(events[0].data["price"].is_null());
  EXPECT_EQ(events[0].data["tick"]["buy"].dump(), R"([{"orders":0,"price":100.0,"quantity":0}])");
  // One record, from the update at 150.0; the three bad prices after it added none.
  EXPECT_EQ(tick_records("12:NFO:NSE:NIFTY12CE").size(), 1u);
  EXPECT_EQ(tick_records("11:NFO:NSE:NIFTY11CE").size(), 0u);
  // Unusable prices are never handed to the chart store as failed records, so its history stays
  // marked as complete.
  EXPECT_FALSE(state().chart_store.history_incomplete());
}

TEST_F(FyersFanout, ChainQuotesFillOnlyWhatTheFeedHasNotPriced) {
  Tick chain = full_tick(11, 180.0);
  chain.oi = 1000;
  chain.volume = 10;
  // A chain quote fills an empty place in the cache but is not a feed price: it stays without a
  // receive time and is not fresh.
  fyers_seed_quote(state(), chain);
  ASSERT_TRUE(cached(11));
  EXPECT_EQ(*cached(11), chain);
  EXPECT_FALSE(fresh(11));
  EXPECT_FALSE(received(11));

  // A second chain row keeps the first's fields and takes only its oi; one without oi changes
  // nothing.
  Tick again = full_tick(11, 181.0);
  // Only the open interest moves, from 1000 to 1100. The new price of 181.0 is ignored, even
  // though the cached price came from the chain as well.
  again.oi = 1100;
  fyers_seed_quote(state(), again);
  Tick expected = chain;
  expected.oi = 1100;
  EXPECT_EQ(*cached(11), expected);
  fyers_seed_quote(state(), full_tick(11, 182.0));
  EXPECT_EQ(*cached(11), expected);

  // A contract that ticked keeps its price and depth; only its oi follows the chain.
  Tick live = full_tick(12, 150.0);
  live.buy = depth({{75, 149.9, 1}});
  live.oi = 500;
  fyers_publish_ticks(state(), live);
  const auto live_at = received(12);
  // Time passes before the chain row, so a receive time touched by the row would show.
  wall_->advance(3s);
  Tick row = full_tick(12, 120.0);
  row.oi = 800;
  fyers_seed_quote(state(), row);
  Tick kept = live;
  kept.oi = 800;
  // The live price of 150.0 and its depth stand against the row's 120.0, and only the open
  // interest becomes 800.
  EXPECT_EQ(*cached(12), kept);
  EXPECT_EQ(received(12), live_at);
  EXPECT_TRUE(fresh(12));
  // Events have not been drained before in this test, so these three belong to the live update
  // alone: none of the chain quotes published anything.
  EXPECT_EQ(names(drain()),
            (std::vector<std::string>{"market_data", "option_chain_delta", "oi_update"}));
}

}  // namespace
}  // namespace fyers_test
