// The quote record of a tick written over whatever a reused event left.
#include "broker-core/src/feed/tick_events.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using broker_core::feed::tick_quote_json;
using broker_core::feed::write_tick_quote_into;
using broker_core::feed::write_tick_quote_text;
using broker_core::market::Tick;
using broker_core::market::TickMode;
using nlohmann::json;

Tick deep_tick() {
  Tick t;
  t.instrument_token = 42;
  t.last_price = 101.5;
  t.tradable = true;
  t.mode = TickMode::Full;
  t.oi = 900;
  t.close = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 5; ++i) {
    (void)t.buy.push_back({static_cast<std::uint32_t>(10 + i), 101.0 - i, 2});
    (void)t.sell.push_back({static_cast<std::uint32_t>(20 + i), 102.0 + i, 3});
  }
  return t;
}

TEST(TickQuoteJson, AnyEarlierContentIsOverwrittenToTheFreshRecord) {
  Tick bare;
  bare.instrument_token = 7;
  bare.mode = TickMode::Depth;
  (void)bare.sell.push_back({1, 99.5, 1});
  const Tick deep = deep_tick();
  json foreign = tick_quote_json(deep);
  foreign.erase("volume");
  foreign["zzz"] = 1;  // 21 keys, not the quote's
  json level_foreign = tick_quote_json(deep);
  level_foreign["buy"][0] = json{{"a", 1}, {"b", 2}, {"c", 3}};
  const std::vector<json> earlier = {
      json(),  json::array({1, 2}), json::object(), tick_quote_json(deep), tick_quote_json(bare),
      foreign, level_foreign};
  for (const Tick& t : {bare, deep}) {
    for (const json& before : earlier) {
      json out = before;
      write_tick_quote_into(out, t);
      EXPECT_EQ(out, tick_quote_json(t)) << before.dump();
    }
  }
  EXPECT_EQ(tick_quote_json(deep)["close"], nullptr);
  EXPECT_EQ(tick_quote_json(deep)["buy"][4].dump(), R"({"orders":2,"price":97.0,"quantity":14})");
  EXPECT_EQ(tick_quote_json(bare).size(), 21u);
}

TEST(TickQuoteText, IsTheTextOfTheQuoteRecord) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Tick every = deep_tick();
  every.last_quantity = 75;
  every.average_price = 100.25;
  every.volume = 4'294'967'295u;
  every.total_buy = 0;
  every.total_sell = 12;
  every.open = 1e16;
  every.high = 1.5e-7;
  every.low = -0.0;
  every.close = nan;
  every.price_change = -2'147'483'647 - 1;
  every.last_trade_time = 1'800'000'000;
  every.exchange_timestamp = 1'800'000'001;
  every.oi_high = 1;
  every.oi_low = 0;
  Tick unpriced;
  unpriced.last_price = -std::numeric_limits<double>::infinity();
  unpriced.mode = TickMode::DhanPreviousClose;
  (void)unpriced.buy.push_back({0, nan, 0});
  Tick one_side = deep_tick();
  one_side.sell.clear();
  one_side.price_change = 3;
  for (const Tick& t : {Tick(), deep_tick(), every, unpriced, one_side}) {
    std::string text = "kept:";
    write_tick_quote_text(text, t);
    EXPECT_EQ(text, "kept:" + foundation::json::write(tick_quote_json(t)));
  }
}

}  // namespace
