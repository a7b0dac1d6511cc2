// The tick path and the option chains over a started back end: ticks decoded from built frames,
// a catalog installed in the state, a manual clock.
#include "broker-core/src/charts/charts.h"
#include "broker-core/src/market/tick.h"
#include "dhan-backend/src/binary/feed.h"
#include "dhan-backend/src/market/chains.h"
#include "dhan-backend/src/market/events.h"
#include "dhan-backend/tests/backend_rig.h"
#include "dhan-backend/tests/fixtures.h"
#include "foundation/src/json/json.h"
#include "testing/fakes/dhan/feed_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dhan_backend::tests {
namespace {

namespace feed = testing::fakes::dhan::feed;
using broker_core::market::Tick;
using broker_core::market::TickMode;
using nlohmann::json;

constexpr std::uint32_t kNiftyIndex = 13;  // IDX_I (segment 0) security 13
constexpr std::uint32_t kFno = 536870912;  // NSE_FNO (segment 2) tokens start here
constexpr std::uint32_t kCall = kFno + 35000;
constexpr std::uint32_t kPut = kFno + 35001;
constexpr std::uint32_t kCallUp = kFno + 35002;
constexpr std::uint32_t kPutUp = kFno + 35003;
constexpr std::uint32_t kFuture = kFno + 35100;
constexpr std::uint32_t kBankCall = kFno + 36000;

catalog::Instrument contract(std::uint32_t security, std::string option,
                             std::optional<double> strike, std::string expiry = "2027-01-28",
                             std::string underlying = "NIFTY") {
  catalog::Instrument in = sample_option();
  in.security = security;
  in.token = kFno + security;
  in.option = std::move(option);
  in.kind = in.option.empty() ? "FUTIDX" : "OPTIDX";
  in.strike = strike;
  in.expiry = std::move(expiry);
  in.underlying = std::move(underlying);
  in.symbol = in.underlying + "-" + *in.expiry + "-" + in.option + "-" + std::to_string(security);
  return in;
}

catalog::Instrument index_record(std::uint32_t security, std::string underlying) {
  catalog::Instrument in;
  in.token = security;
  in.security = security;
  in.segment = "IDX_I";
  in.exchange = "NSE";
  in.symbol = underlying;
  in.underlying = std::move(underlying);
  in.kind = "INDEX";
  return in;
}

std::vector<catalog::Instrument> nifty_catalog() {
  return {index_record(13, "NIFTY"),
          contract(35000, "CE", 23000.0),
          contract(35001, "PE", 23000.0),
          contract(35002, "CE", 23100.0),
          contract(35003, "PE", 23100.0),
          contract(35100, "", std::nullopt),
          contract(36000, "CE", 50000.0, "2027-01-29", "BANKNIFTY")};
}

std::vector<Tick> decode(const std::string& message) {
  auto ticks = binary::dhan_decode_feed_frame(std::as_bytes(std::span(message)));
  EXPECT_TRUE(ticks) << ticks.error();
  return ticks.value_or(std::vector<Tick>{});
}

std::string ticker(std::uint32_t token, float price) {
  feed::RawTicker t;
  t.code = token < kFno ? feed::kIndexCode : feed::kTickerCode;
  t.segment = token < kFno ? 0 : 2;
  t.security_id = static_cast<std::int32_t>(token < kFno ? token : token - kFno);
  t.last_price = price;
  t.last_trade_time = 1800000000;
  return feed::ticker_packet(t);
}

std::string full(std::uint32_t token, float price, std::uint32_t oi, float close) {
  feed::RawFull f;
  f.quote.security_id = static_cast<std::int32_t>(token - kFno);
  f.quote.last_price = price;
  f.quote.last_quantity = 75;
  f.quote.volume = 1500;
  f.quote.average_price = 99.5F;
  f.quote.close = close;
  f.quote.last_trade_time = 1800000000;
  f.oi = oi;
  f.depth[0] = {.bid_quantity = 150,
                .ask_quantity = 225,
                .bid_orders = 2,
                .ask_orders = 3,
                .bid_price = 99.5F,
                .ask_price = 100.5F};
  return feed::full_packet(f);
}

std::string open_interest(std::uint32_t token, std::uint32_t oi) {
  return feed::open_interest_packet(
      {.segment = 2, .security_id = static_cast<std::int32_t>(token - kFno), .oi = oi});
}

std::string previous_close(std::uint32_t token, float close, std::uint32_t oi) {
  return feed::previous_close_packet({.segment = 2,
                                      .security_id = static_cast<std::int32_t>(token - kFno),
                                      .close = close,
                                      .oi = oi});
}

class DhanMarket : public DhanRig {
 protected:
  void SetUp() override {
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    runtime.emplace(std::move(*started));
    install(nifty_catalog());
    events.emplace(state().market_events.subscribe());
  }
  void TearDown() override {
    if (runtime) stop(std::move(*runtime));
  }

  const lib::DhanState& state() const { return *runtime->state; }
  void install(std::vector<catalog::Instrument> records) const {
    lib::dhan_install_catalog(
        state(), std::make_shared<const lib::DhanInstalledCatalog>(std::move(records)));
  }
  void publish(const std::string& message) const {
    market::dhan_publish_ticks(state(), std::span<const Tick>(decode(message)));
  }
  void subscribe(std::vector<json> chains) const {
    std::lock_guard lock(state().subscriptions_mutex);
    state().subscriptions = std::move(chains);
  }
  void pin(std::set<std::uint32_t> tokens) const {
    std::lock_guard lock(state().pins_mutex);
    state().pins["chart"] = std::move(tokens);
  }
  std::optional<Tick> cached(std::uint32_t token) const {
    std::lock_guard lock(state().market_mutex);
    const Tick* tick = state().quotes.tick(token);
    return tick ? std::optional<Tick>(*tick) : std::nullopt;
  }
  std::optional<rt::SystemTime> received(std::uint32_t token) const {
    std::lock_guard lock(state().market_mutex);
    return state().quotes.received_at(token);
  }
  // Every event published since the last call, as (name, data).
  std::vector<std::pair<std::string, json>> drain() {
    std::vector<std::pair<std::string, json>> out;
    while (auto event = events->try_recv()) out.emplace_back((*event)->event, (*event)->data);
    return out;
  }
  std::vector<std::string> names(const std::vector<std::pair<std::string, json>>& list) {
    std::vector<std::string> out;
    for (const auto& [name, data] : list) out.push_back(name);
    return out;
  }
  std::vector<json> chart(std::string_view kind, std::string_view key) {
    auto flushed =
        runtime_.block_on(broker_core::charts::flush_chart_recorder(state().chart_recorder));
    EXPECT_TRUE(flushed);
    auto records = broker_core::charts::read_chart_records(state().chart_recorder->store, kind, key,
                                                           "2027-01-20");
    EXPECT_TRUE(records);
    return records.value_or(std::vector<json>{});
  }

  std::optional<lib::DhanBrokerRuntime> runtime;
  std::optional<broker_core::events::EventReceiver> events;
};

TEST_F(DhanMarket, UnpricedPacketsOnlyCompleteTheCachedTick) {
  const rt::SystemTime t0 = clock_->now();
  // An open-interest packet before any priced tick changes nothing.
  publish(open_interest(kCall, 500));
  EXPECT_FALSE(cached(kCall));
  EXPECT_TRUE(drain().empty());

  publish(full(kCall, 100.0F, 1000, 90.0F));
  auto first = drain();
  EXPECT_EQ(names(first),
            (std::vector<std::string>{"market_data", "option_chain_delta", "oi_update"}));
  EXPECT_EQ(received(kCall), t0);

  // Later open-interest and previous-close packets refresh the cached values, keep the receive
  // time and publish nothing; the previous day's open interest is never taken.
  clock_->advance(20s);
  publish(feed::feed_message({open_interest(kCall, 1200), previous_close(kCall, 95.0F, 7)}));
  EXPECT_TRUE(drain().empty());
  const auto merged = cached(kCall);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->last_price, 100.0);
  EXPECT_EQ(merged->oi, 1200u);
  EXPECT_EQ(merged->close, 95.0);
  EXPECT_EQ(received(kCall), t0);
  {
    std::lock_guard lock(state().market_mutex);
    EXPECT_FALSE(state().quotes.is_quote_fresh(kCall));
  }

  // The next ticker tick carries the cached close, open interest and depth.
  publish(ticker(kCall, 101.0F));
  const auto next = drain();
  ASSERT_EQ(names(next),
            (std::vector<std::string>{"market_data", "option_chain_delta", "oi_update"}));
  const json& tick = next[0].second["tick"];
  EXPECT_EQ(next[0].second["instrument_id"], kCall);
  EXPECT_EQ(next[0].second["price"], 101.0);
  EXPECT_EQ(tick["last_price"], 101.0);
  EXPECT_EQ(tick["mode"], "2");
  EXPECT_EQ(tick["close"], 95.0);
  EXPECT_EQ(tick["oi"], 1200);
  EXPECT_EQ(tick["volume"], 1500);
  // The five levels of the full packet before it.
  ASSERT_EQ(tick["buy"].size(), 5u);
  ASSERT_EQ(tick["sell"].size(), 5u);
  EXPECT_EQ(tick["buy"][0], json::parse(R"({"orders":2,"price":99.5,"quantity":150})"));
  EXPECT_EQ(tick["sell"][0], json::parse(R"({"orders":3,"price":100.5,"quantity":225})"));
  EXPECT_EQ(next[1].second, (json{{"expiry", "2027-01-28"},
                                  {"index", "NIFTY"},
                                  {"instrument_id", kCall},
                                  {"option_type", "CE"},
                                  {"price", 101.0},
                                  {"straddle", nullptr},
                                  {"strike", 23000.0}}));
  EXPECT_EQ(next[2].second, (json{{"expiry", "2027-01-28"},
                                  {"index", "NIFTY"},
                                  {"instrument_id", kCall},
                                  {"open_interest", 1200},
                                  {"option_type", "CE"},
                                  {"strike", 23000.0}}));
  EXPECT_EQ(received(kCall), t0 + 20s);
}

TEST_F(DhanMarket, EachInstrumentKindPublishesItsEventsAndChartRecord) {
  const struct {
    std::uint32_t token;
    std::vector<std::string> events;
    std::string key;
  } cases[] = {
      {kNiftyIndex, {"market_data", "spot_update"}, "13:NSE:NIFTY"},
      {kFuture, {"market_data"}, "536906012:NFO:NIFTY-2027-01-28--35100"},
      // A call without open interest in the tick or the cache: no oi_update.
      {kPut, {"market_data", "option_chain_delta"}, "536905913:NFO:NIFTY-2027-01-28-PE-35001"},
      // Outside the catalog: nothing at all.
      {kFno + 99999, {}, ""},
  };
  for (const auto& c : cases) {
    publish(ticker(c.token, 250.5F));
    const auto published = drain();
    EXPECT_EQ(names(published), c.events) << c.token;
    EXPECT_EQ(cached(c.token).has_value(), !c.events.empty()) << c.token;
    if (c.events.empty()) continue;
    if (c.token == kNiftyIndex) {
      EXPECT_EQ(published[1].second, (json{{"index", "NIFTY"}, {"spot", 250.5}}));
    }
    const auto records = chart("tick", c.key);
    const std::int64_t ms = foundation::time::unix_millis(clock_->now());
    ASSERT_EQ(records.size(), 1u) << c.key;
    EXPECT_EQ(records[0], (json{{"average_traded_price", nullptr},
                                {"oi", nullptr},
                                {"price", 250.5},
                                {"qty", nullptr},
                                {"timestamp", ms},
                                {"total_traded_quantity", nullptr}}));
  }
  {
    std::lock_guard lock(state().market_mutex);
    EXPECT_EQ(state().quotes.size(), 3u);
  }
}

TEST_F(DhanMarket, TheFullTicksChartRecordCarriesItsTradeValues) {
  publish(full(kCall, 100.0F, 1000, 90.0F));
  const auto records = chart("tick", "536905912:NFO:NIFTY-2027-01-28-CE-35000");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (json{{"average_traded_price", 99.5},
                              {"oi", 1000},
                              {"price", 100.0},
                              {"qty", 75},
                              {"timestamp", foundation::time::unix_millis(clock_->now())},
                              {"total_traded_quantity", 1500}}));
}

TEST(DhanTickQuote, HasTheKeysAndValuesOfTheCommonTickRecordSorted) {
  const std::string message = full(kCall, 100.0F, 1000, 90.0F);
  auto ticks = binary::dhan_decode_feed_frame(std::as_bytes(std::span(message)));
  ASSERT_TRUE(ticks);
  Tick t = ticks->front();
  t.high = std::numeric_limits<double>::quiet_NaN();
  const json quote = market::tick_quote_json(t);
  EXPECT_EQ(
      quote,
      foundation::json::parse(foundation::json::write(broker_core::market::tick_json(t))).value());
  EXPECT_EQ(foundation::json::write(quote).substr(0, 24), R"({"average_price":99.5,"b)");
  EXPECT_TRUE(quote["high"].is_null());
  // Written over an earlier record: the same as a new one.
  json reused = market::tick_quote_json(ticks->front());
  Tick bare;
  bare.instrument_token = 7;
  bare.mode = TickMode::DhanIndex;
  market::write_tick_quote_into(reused, bare);
  EXPECT_EQ(reused, market::tick_quote_json(bare));
  EXPECT_EQ(reused["buy"], json::array());
  EXPECT_EQ(reused["mode"], "1");
}

TEST_F(DhanMarket, FeedTokensFollowTheSubscriptionsThePinsAndTheLimit) {
  std::vector<catalog::Instrument> records = nifty_catalog();
  records.push_back(index_record(21, "INDIAVIX"));
  records.push_back(index_record(22, "NIFTYIT"));
  records.push_back(contract(35200, "CE", std::nullopt));
  install(records);
  const struct {
    std::vector<json> subscriptions;
    std::set<std::uint32_t> expected;
  } cases[] = {
      {{}, {kNiftyIndex, 21}},
      {{json{{"underlying", "NIFTY"}, {"expiry", "2027-01-28"}, {"strike_min", 23100}}},
       {kNiftyIndex, 21, kCallUp, kPutUp}},
      {{json{{"underlying", "NIFTY"}, {"expiry", "2027-01-28"}, {"strike_max", 23000.0}}},
       {kNiftyIndex, 21, kCall, kPut}},
      // Without bounds a chain takes every CE and PE of its expiry, with a strike or not.
      {{json{{"underlying", "NIFTY"}, {"expiry", "2027-01-28"}}},
       {kNiftyIndex, 21, kCall, kPut, kCallUp, kPutUp, kFno + 35200}},
      // An expiry that is not a text selects contracts without one: none here.
      {{json{{"underlying", "NIFTY"}, {"expiry", 20270128}}, json{{"underlying", "BANKNIFTY"}}},
       {kNiftyIndex, 21}},
      {{json{{"underlying", "BANKNIFTY"}, {"expiry", "2027-01-29"}, {"strike_min", "1"}}},
       {kNiftyIndex, 21, kBankCall}},
  };
  for (const auto& c : cases) {
    subscribe(c.subscriptions);
    EXPECT_EQ(market::dhan_collect_feed_tokens(state()), c.expected) << json(c.subscriptions);
  }
  subscribe({});
  std::set<std::uint32_t> pinned;
  for (std::uint32_t t = 1000; pinned.size() < 4998; ++t) pinned.insert(t);
  pin(pinned);
  EXPECT_EQ(market::dhan_collect_feed_tokens(state())->size(), 5000u);
  pinned.insert(999);
  pin(pinned);
  EXPECT_EQ(market::dhan_collect_feed_tokens(state()).error(),
            "Dhan supports at most 5,000 active instruments in this connection. Reduce "
            "subscription ranges or chart pins.");
}

TEST(DhanQuoteTokens, ParseDecimalPiecesOrFailWhole) {
  const struct {
    std::string_view text;
    std::optional<std::vector<std::uint32_t>> expected;
  } cases[] = {
      {"1,+2,3", std::vector<std::uint32_t>{1, 2, 3}},
      {"4294967295,7,7", std::vector<std::uint32_t>{4294967295u, 7, 7}},
      {"007", std::vector<std::uint32_t>{7}},
      {"1, 2", std::nullopt},
      {"1,,2", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1,", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = market::parse_quote_tokens(c.text);
    if (c.expected) {
      EXPECT_EQ(parsed, *c.expected) << c.text;
    } else {
      EXPECT_EQ(parsed.error(), "Invalid quote token") << c.text;
    }
  }
}

}  // namespace
}  // namespace dhan_backend::tests
