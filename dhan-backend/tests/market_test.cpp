// The tick path and the option chains over a started back end: ticks decoded from built frames,
// a catalog installed in the state, a manual clock.
#include "broker-core/src/charts/charts.h"
#include "broker-core/src/market/tick.h"
#include "dhan-backend/src/binary/feed.h"
#include "dhan-backend/src/lib/snapshot.h"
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

// An event's value as a market-stream client reads it: the chain rows travel as their written
// text.
json as_sent(const json& value) {
  // Writes the value and parses it again, so parts embedded as ready text turn back into ordinary
  // JSON. Compared directly, such a value would not equal the object a client sees.
  return foundation::json::parse(foundation::json::write(value)).value();
}
std::vector<json> as_sent(const std::vector<json>& values) {
  std::vector<json> out;
  for (const json& value : values) out.push_back(as_sent(value));
  return out;
}

constexpr std::uint32_t kNiftyIndex = 13;  // IDX_I (segment 0) security 13
constexpr std::uint32_t kFno = 536870912;  // NSE_FNO (segment 2) tokens start here
// The ids repeat those of the catalog built below. Chart keys contain the full token, for example
// 536870912 + 35000 = 536905912 for this call.
constexpr std::uint32_t kCall = kFno + 35000;
constexpr std::uint32_t kPut = kFno + 35001;
constexpr std::uint32_t kCallUp = kFno + 35002;
constexpr std::uint32_t kPutUp = kFno + 35003;
constexpr std::uint32_t kFuture = kFno + 35100;
constexpr std::uint32_t kBankCall = kFno + 36000;

// Builds an option or, with an empty option text, a future. Fields not set here, such as the lot
// of 75, come from the shared sample.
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
  // Built from the record's own fields, because the parameters have been moved from by now. A
  // future has an empty option part, which leaves two dashes in a row: NIFTY-2027-01-28--35100.
  in.symbol = in.underlying + "-" + *in.expiry + "-" + in.option + "-" + std::to_string(security);
  return in;
}

catalog::Instrument index_record(std::uint32_t security, std::string underlying) {
  catalog::Instrument in;
  // Index tokens have no segment base, so token and security id are the same number.
  in.token = security;
  in.security = security;
  in.segment = "IDX_I";
  in.exchange = "NSE";
  // Copies the name before the next line moves it away; swapped, the symbol would be taken from a
  // moved-from string.
  in.symbol = underlying;
  in.underlying = std::move(underlying);
  in.kind = "INDEX";
  return in;
}

std::vector<catalog::Instrument> nifty_catalog() {
  // One NIFTY index, two complete strikes, one future without a strike, and one BANKNIFTY call
  // that has neither a put nor an index record.
  return {index_record(13, "NIFTY"),
          contract(35000, "CE", 23000.0),
          contract(35001, "PE", 23000.0),
          contract(35002, "CE", 23100.0),
          contract(35003, "PE", 23100.0),
          contract(35100, "", std::nullopt),
          contract(36000, "CE", 50000.0, "2027-01-29", "BANKNIFTY")};
}

std::vector<Tick> decode(const std::string& message) {
  // The decoder is given a view of the message's bytes, so the message must outlive the call. A
  // failed decode is reported as a test failure and gives an empty list, which lets the caller
  // carry on.
  auto ticks = binary::dhan_decode_feed_frame(std::as_bytes(std::span(message)));
  EXPECT_TRUE(ticks) << ticks.error();
  return ticks.value_or(std::vector<Tick>{});
}

std::string ticker(std::uint32_t token, float price) {
  feed::RawTicker t;
  // One helper serves both kinds. A token below the F&O base becomes an index packet in segment 0
  // with the token as its id; others become segment 2 with the base taken off, so 536905912 is
  // sent as 35000.
  t.code = token < kFno ? feed::kIndexCode : feed::kTickerCode;
  t.segment = token < kFno ? 0 : 2;
  t.security_id = static_cast<std::int32_t>(token < kFno ? token : token - kFno);
  t.last_price = price;
  t.last_trade_time = 1800000000;
  return feed::ticker_packet(t);
}

std::string full(std::uint32_t token, float price, std::uint32_t oi, float close) {
  // For F&O tokens only: the base is subtracted without a check, and a smaller token would wrap.
  // Prices such as 99.5 are exact in a float, so tests can compare them with doubles by equality.
  feed::RawFull f;
  f.quote.security_id = static_cast<std::int32_t>(token - kFno);
  f.quote.last_price = price;
  f.quote.last_quantity = 75;
  f.quote.volume = 1500;
  f.quote.average_price = 99.5F;
  f.quote.close = close;
  f.quote.last_trade_time = 1800000000;
  f.oi = oi;
  // Fills just the first of the depth levels. The decoded tick still carries five per side, which
  // a test below relies on.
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
  // The packet carries the previous day's open interest next to the close, so tests can check that
  // the two are treated differently.
  return feed::previous_close_packet({.segment = 2,
                                      .security_id = static_cast<std::int32_t>(token - kFno),
                                      .close = close,
                                      .oi = oi});
}

// Drives the tick path without a socket: a test builds a packet, publish decodes it and hands the
// ticks to the market code, and drain returns the resulting events. The catalog, subscriptions and
// pins are set directly in the state, and time moves only when a test advances the clock.
class DhanMarket : public DhanRig {
 protected:
  void SetUp() override {
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    runtime.emplace(std::move(*started));
    // The catalog goes in before any tick is published, because a tick whose token is not in the
    // catalog has no effect.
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
    // Returns after the ticks have been handled, so a test can drain events right away. The span
    // points into the temporary vector from decode, which lives until the end of this statement.
    market::dhan_publish_ticks(state(), std::span<const Tick>(decode(message)));
  }
  void subscribe(std::vector<json> chains) const {
    std::lock_guard lock(state().subscriptions_mutex);
    // Replaces the whole list and runs none of the route's checks, so a test can store entries
    // that the route would refuse.
    state().subscriptions = std::move(chains);
  }
  void pin(std::set<std::uint32_t> tokens) const {
    std::lock_guard lock(state().pins_mutex);
    // Replaces the set of the single owner "chart". Tokens are not checked against the catalog,
    // which two tests below make use of.
    state().pins["chart"] = std::move(tokens);
  }
  std::optional<Tick> cached(std::uint32_t token) const {
    std::lock_guard lock(state().market_mutex);
    const Tick* tick = state().quotes.tick(token);
    // Copies the tick while the lock is held, as the pointer refers into the cache that publishing
    // changes.
    return tick ? std::optional<Tick>(*tick) : std::nullopt;
  }
  std::optional<rt::SystemTime> received(std::uint32_t token) const {
    std::lock_guard lock(state().market_mutex);
    // The receive time is kept apart from the tick's values, so a test can see that one was
    // refreshed and the other was not.
    return state().quotes.received_at(token);
  }
  // Every event published since the last call, as (name, data).
  // Each event's data as a client reads it (a quote record embedded as text reads as its object).
  std::vector<std::pair<std::string, json>> drain() {
    std::vector<std::pair<std::string, json>> out;
    // Empties the receiver. Tests also call this and ignore the result, to discard tick events
    // before they look at what comes next.
    while (auto event = events->try_recv()) {
      out.emplace_back((*event)->event,
                       foundation::json::parse(foundation::json::write((*event)->data)).value());
    }
    return out;
  }
  // Keeps the order of publication, which the tests compare along with the names.
  std::vector<std::string> names(const std::vector<std::pair<std::string, json>>& list) {
    std::vector<std::string> out;
    for (const auto& [name, data] : list) out.push_back(name);
    return out;
  }
  std::vector<json> chart(std::string_view kind, std::string_view key) {
    // Records pass through a recorder, so it is flushed before the store is read; otherwise the
    // latest ones might not be there yet.
    auto flushed =
        runtime_.block_on(broker_core::charts::flush_chart_recorder(state().chart_recorder));
    EXPECT_TRUE(flushed);
    // Reads one fixed day, the date at which the manual clock starts. A test that moved the clock
    // past it would not find its later records here.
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

  // The first priced packet. It creates the cache entry and, as it carries open interest, also
  // publishes an oi_update.
  publish(full(kCall, 100.0F, 1000, 90.0F));
  auto first = drain();
  EXPECT_EQ(names(first),
            (std::vector<std::string>{"market_data", "option_chain_delta", "oi_update"}));
  EXPECT_EQ(received(kCall), t0);

  // Later open-interest and previous-close packets refresh the cached values, keep the receive
  // time and publish nothing; the previous day's open interest is never taken.
  clock_->advance(20s);
  // The previous-close packet comes second and carries an open interest of 7. If that value were
  // taken it would overwrite the 1200 just set, so the check for 1200 below proves that it is
  // ignored.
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
    // The values were merged 20 seconds after the priced tick, yet the quote is not fresh:
    // freshness follows the receive time, which packets without a price leave alone.
    EXPECT_FALSE(state().quotes.is_quote_fresh(kCall));
  }

  // The next ticker tick carries the cached close, open interest and depth.
  publish(ticker(kCall, 101.0F));
  // A ticker has a price but no open interest, and still an oi_update is published, because events
  // are built from the tick after it is merged with the cache.
  const auto next = drain();
  ASSERT_EQ(names(next),
            (std::vector<std::string>{"market_data", "option_chain_delta", "oi_update"}));
  const json& tick = next[0].second["tick"];
  EXPECT_EQ(next[0].second["instrument_id"], kCall);
  EXPECT_EQ(next[0].second["price"], 101.0);
  EXPECT_EQ(tick["last_price"], 101.0);
  // The mode stays that of the ticker packet, written as text, even though most values beside it
  // were taken over from the earlier full packet.
  EXPECT_EQ(tick["mode"], "2");
  EXPECT_EQ(tick["close"], 95.0);
  // 1200 comes from the separate open-interest packet and the volume of 1500 from the full one, so
  // the merge draws on both.
  EXPECT_EQ(tick["oi"], 1200);
  EXPECT_EQ(tick["volume"], 1500);
  // The five levels of the full packet before it.
  ASSERT_EQ(tick["buy"].size(), 5u);
  ASSERT_EQ(tick["sell"].size(), 5u);
  EXPECT_EQ(tick["buy"][0], json::parse(R"({"orders":2,"price":99.5,"quantity":150})"));
  EXPECT_EQ(tick["sell"][0], json::parse(R"({"orders":3,"price":100.5,"quantity":225})"));
  // The straddle is null because the put of this strike has not been priced yet.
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
  // This tick has a price, so it renews the receive time, which the two packets published at the
  // same clock time did not.
  EXPECT_EQ(received(kCall), t0 + 20s);
}

TEST_F(DhanMarket, EachInstrumentKindPublishesItsEventsAndChartRecord) {
  // Each case names the events in order and the key of the chart record: token, exchange and
  // symbol joined by colons. The future's key has 536870912 + 35100 = 536906012 and a double dash
  // where the option side would stand.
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
    // Being cached and publishing events go together: the token outside the catalog must leave no
    // trace in the cache either.
    EXPECT_EQ(cached(c.token).has_value(), !c.events.empty()) << c.token;
    if (c.events.empty()) continue;
    if (c.token == kNiftyIndex) {
      EXPECT_EQ(published[1].second, (json{{"index", "NIFTY"}, {"spot", 250.5}}));
    }
    const auto records = chart("tick", c.key);
    const std::int64_t ms = foundation::time::unix_millis(clock_->now());
    ASSERT_EQ(records.size(), 1u) << c.key;
    // A ticker has no quantity, volume, average or open interest. The record keeps those keys with
    // null instead of dropping them or writing zeros.
    EXPECT_EQ(records[0], (json{{"average_traded_price", nullptr},
                                {"oi", nullptr},
                                {"price", 250.5},
                                {"qty", nullptr},
                                {"timestamp", ms},
                                {"total_traded_quantity", nullptr}}));
  }
  {
    std::lock_guard lock(state().market_mutex);
    // Three of the four tokens are cached; the one outside the catalog was not added.
    EXPECT_EQ(state().quotes.size(), 3u);
  }
}

TEST_F(DhanMarket, TheFullTicksChartRecordCarriesItsTradeValues) {
  publish(full(kCall, 100.0F, 1000, 90.0F));
  const auto records = chart("tick", "536905912:NFO:NIFTY-2027-01-28-CE-35000");
  ASSERT_EQ(records.size(), 1u);
  // The counterpart of the ticker's record above: quantity 75, volume 1500, average 99.5 and open
  // interest 1000 come straight from the full packet.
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
  // JSON has no NaN, so the value must come out as null. It is set here to make sure that both
  // writers agree on this case too.
  t.high = std::numeric_limits<double>::quiet_NaN();
  const json quote = market::tick_quote_json(t);
  EXPECT_EQ(
      quote,
      foundation::json::parse(foundation::json::write(broker_core::market::tick_json(t))).value());
  // The first 24 characters show the key order in the written text: average_price comes first and
  // the next key begins with b. The equality above would not notice a different order.
  EXPECT_EQ(foundation::json::write(quote).substr(0, 24), R"({"average_price":99.5,"b)");
  EXPECT_TRUE(quote["high"].is_null());
  // Written over an earlier record: the same as a new one.
  json reused = market::tick_quote_json(ticks->front());
  Tick bare;
  bare.instrument_token = 7;
  bare.mode = TickMode::DhanIndex;
  market::write_tick_quote_into(reused, bare);
  EXPECT_EQ(reused, market::tick_quote_json(bare));
  // The earlier record had five buy levels; they must be gone, leaving an empty array and not
  // null.
  EXPECT_EQ(reused["buy"], json::array());
  EXPECT_EQ(reused["mode"], "1");
}

TEST_F(DhanMarket, FeedTokensFollowTheSubscriptionsThePinsAndTheLimit) {
  std::vector<catalog::Instrument> records = nifty_catalog();
  // Two more indices. INDIAVIX appears in each expected set without being subscribed, while
  // NIFTYIT appears in none, so being an index record is not enough to be streamed.
  records.push_back(index_record(21, "INDIAVIX"));
  records.push_back(index_record(22, "NIFTYIT"));
  // A call without a strike. It belongs to an unbounded chain but to no bounded one, since it
  // cannot be compared with a bound.
  records.push_back(contract(35200, "CE", std::nullopt));
  install(records);
  // Bounds include their own value: strike_min 23100 takes the 23100 pair and strike_max 23000 the
  // 23000 pair. They may be whole numbers or decimals. An empty list still streams the two
  // indices, and the future is in no expected set.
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
      // Two bounded windows over one chain: both windows, and no strikeless contract.
      {{json{{"underlying", "NIFTY"}, {"expiry", "2027-01-28"}, {"strike_max", 23000}},
        json{{"underlying", "NIFTY"}, {"expiry", "2027-01-28"}, {"strike_min", 23100}}},
       {kNiftyIndex, 21, kCall, kPut, kCallUp, kPutUp}},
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
  // Pins 1000 to 5997, 4998 tokens that include neither of the two streamed indices, so the total
  // is exactly 5000. They are unknown to the catalog and count all the same.
  for (std::uint32_t t = 1000; pinned.size() < 4998; ++t) pinned.insert(t);
  pin(pinned);
  // Exactly 5000 is still accepted; the one extra pin on the next lines makes it 5001 and turns
  // the result into the error.
  EXPECT_EQ(market::dhan_collect_feed_tokens(state())->size(), 5000u);
  pinned.insert(999);
  pin(pinned);
  EXPECT_EQ(market::dhan_collect_feed_tokens(state()).error(),
            "Dhan supports at most 5,000 active instruments in this connection. Reduce "
            "subscription ranges or chart pins.");
}

TEST(DhanQuoteTokens, ParseDecimalPiecesOrFailWhole) {
  // One leading plus and leading zeros are accepted, and duplicates stay in their order.
  // 4294967295 is the largest 32-bit value and one more fails. A space, a trailing comma or an
  // empty piece fails the whole text, with no partial list returned.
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

// A chain without strike bounds, shared by the tests that do not care about them.
const json kNiftyChain = {{"expiry", "2027-01-28"}, {"underlying", "NIFTY"}};

std::string quote_of(std::uint32_t token, float price) {
  feed::RawQuote q;
  q.security_id = static_cast<std::int32_t>(token - kFno);
  q.last_price = price;
  return feed::quote_packet(q);
}

TEST_F(DhanMarket, ASnapshotHasEveryStrikeWithBothLegsAndTheForward) {
  // Bounds limit what is streamed, not the rows.
  subscribe({json{{"expiry", "2027-01-28"},
                  {"strike_max", 23100},
                  {"strike_min", 23100},
                  {"underlying", "NIFTY"}}});
  // Four packets in one message. The put at 23100 is left out on purpose, so the second row has
  // one leg that was never priced.
  publish(feed::feed_message({ticker(kNiftyIndex, 23040.0F), full(kCall, 100.0F, 1000, 90.0F),
                              ticker(kPut, 60.0F), ticker(kCallUp, 50.0F)}));
  const std::int64_t ms = foundation::time::unix_millis(clock_->now());
  auto snapshots = as_sent(market::dhan_build_chain_snapshots(state()));
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["event"], "option_chain_snapshot");
  // The time is taken from the manual clock and written in UTC with an explicit offset, so the
  // exact text can be compared.
  EXPECT_EQ(snapshots[0]["ts"], "2027-01-20T04:00:00+00:00");
  json& data = snapshots[0]["data"];
  EXPECT_EQ(data["index"], "NIFTY");
  EXPECT_EQ(data["expiry"], "2027-01-28");
  // The pair at 23000 (nearest the spot) gives F = 23000 + 100 - 60.
  EXPECT_EQ(data["atm_strike"], 23000.0);
  EXPECT_EQ(data["synthetic_futures"], 23040.0);
  ASSERT_EQ(data["rows"].size(), 2u);
  json first = data["rows"][0];
  // The Greeks are checked for their shape and then removed, so that the rest of the row can be
  // compared exactly without fixing computed model values in the test.
  for (const char* key : {"ce_greeks", "pe_greeks"}) {
    ASSERT_TRUE(first[key].is_object()) << key;
    EXPECT_TRUE(first[key]["iv"].is_number()) << key;
    EXPECT_EQ(first[key].size(), 6u) << key;
    first.erase(key);
  }
  // The put has a tick without open interest, so pe_oi is present and null. The straddle is the
  // sum of the two prices, 100 + 60 = 160.
  EXPECT_EQ(first, (json{{"ce_id", kCall},
                         {"ce_lot", 75},
                         {"ce_oi", 1000},
                         {"ce_price", 100.0},
                         {"ce_received_at", ms},
                         {"pe_id", kPut},
                         {"pe_lot", 75},
                         {"pe_oi", nullptr},
                         {"pe_price", 60.0},
                         {"pe_received_at", ms},
                         {"straddle", 160.0},
                         {"strike", 23000.0}}));
  // In this row the put's open interest, receive time and Greeks have no key at all, unlike the
  // null in the row above. The exact comparison below depends on that difference, so a null added
  // there would fail it.
  json second = data["rows"][1];
  // A call can be valued although its put has no price, because the forward comes from the pair at
  // 23000 and serves the whole chain.
  ASSERT_TRUE(second["ce_greeks"].is_object());
  second.erase("ce_greeks");
  // A leg without a cached tick: its price null, no open interest, receive time or Greeks.
  EXPECT_EQ(second, (json{{"ce_id", kCallUp},
                          {"ce_lot", 75},
                          {"ce_oi", nullptr},
                          {"ce_price", 50.0},
                          {"ce_received_at", ms},
                          {"pe_id", kPutUp},
                          {"pe_lot", 75},
                          {"pe_price", nullptr},
                          {"straddle", nullptr},
                          {"strike", 23100.0}}));

  // Once the feed's receive times are forgotten nothing is fresh: prices stay, times and the
  // forward go, and no leg can be valued.
  {
    std::lock_guard lock(state().market_mutex);
    // Clears the times but not the ticks, so age can be tested apart from missing data. The lock
    // is needed because this changes the shared cache.
    state().quotes.forget_receive_times();
  }
  const json stale = as_sent(market::dhan_build_chain_snapshots(state()))[0]["data"];
  EXPECT_TRUE(stale["atm_strike"].is_null());
  EXPECT_TRUE(stale["synthetic_futures"].is_null());
  EXPECT_EQ(stale["rows"][0]["ce_price"], 100.0);
  // Here the key stays and its value is null: the leg has a cached tick and has merely lost its
  // time.
  EXPECT_TRUE(stale["rows"][0]["ce_received_at"].is_null());
  EXPECT_TRUE(stale["rows"][0]["ce_greeks"].is_null());
}

TEST_F(DhanMarket, AnalyticsPublishTheAtmValuesOnlyWhenTheyExist) {
  // No chains: nothing at all.
  market::dhan_publish_chain_analytics(state());
  // With no chain there is not even an empty snapshot, and no chart record is attempted.
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(market::dhan_build_chain_snapshots(state()).empty());

  subscribe({kNiftyChain});
  publish(feed::feed_message({ticker(kNiftyIndex, 23040.0F), ticker(kCall, 100.0F),
                              ticker(kPut, 60.0F), ticker(kCallUp, 50.0F)}));
  // Discards the events of the ticks themselves, so the next drain holds nothing but the
  // analytics.
  drain();
  market::dhan_publish_chain_analytics(state());
  auto published = drain();
  // The order is part of the expectation: the at-the-money strike, the forward, the straddle, and
  // the full snapshot last.
  ASSERT_EQ(names(published),
            (std::vector<std::string>{"atm_strike_update", "synthetic_futures_update",
                                      "atm_straddle_update", "option_chain_snapshot"}));
  EXPECT_EQ(published[0].second,
            (json{{"atm_strike", 23000.0}, {"expiry", "2027-01-28"}, {"index", "NIFTY"}}));
  EXPECT_EQ(published[1].second,
            (json{{"expiry", "2027-01-28"}, {"index", "NIFTY"}, {"price", 23040.0}}));
  // One object is used for two checks, as the event and the chart record must have the same
  // content. Its value is 100 + 60 = 160 at strike 23000.
  const json straddle{{"expiry", "2027-01-28"},
                      {"strike", 23000.0},
                      {"time", "2027-01-20T04:00:00+00:00"},
                      {"underlying", "NIFTY"},
                      {"value", 160.0}};
  EXPECT_EQ(published[2].second, straddle);
  EXPECT_EQ(as_sent(published[3].second)["rows"].size(), 2u);
  EXPECT_EQ(chart("atm", "NIFTY:2027-01-28"), std::vector<json>{straddle});

  // F = 23000 + 150 - 40 lands on 23100, whose put has no price: no straddle, no record.
  clock_->advance(1s);
  // The forward becomes 23110, which is 10 from strike 23100 and 110 from 23000. The at-the-money
  // strike therefore follows the forward, not the spot of 23040, which is nearer to 23000.
  publish(feed::feed_message({ticker(kCall, 150.0F), ticker(kPut, 40.0F)}));
  drain();
  market::dhan_publish_chain_analytics(state());
  published = drain();
  ASSERT_EQ(names(published),
            (std::vector<std::string>{"atm_strike_update", "synthetic_futures_update",
                                      "option_chain_snapshot"}));
  EXPECT_EQ(published[0].second["atm_strike"], 23100.0);
  EXPECT_EQ(published[1].second["price"], 23110.0);
  // Still the single record of the first round: without a straddle nothing is added, not even a
  // null entry.
  EXPECT_EQ(chart("atm", "NIFTY:2027-01-28").size(), 1u);

  // Without a fresh index quote only the snapshot.
  clock_->advance(16s);
  market::dhan_publish_chain_analytics(state());
  // The index was quoted 17 seconds ago by now and no longer counts as fresh. Without a spot there
  // is no strike or forward to publish, but clients still get the rows.
  EXPECT_EQ(names(drain()), std::vector<std::string>{"option_chain_snapshot"});
}

TEST_F(DhanMarket, PinnedContractsAddTheirChainsAfterTheSubscribedOnes) {
  subscribe({kNiftyChain});
  // Four pins, one added chain. The call and the future belong to the chain already subscribed,
  // the last token is not in the catalog, and the BANKNIFTY call brings in its own expiry.
  pin({kBankCall, kCall, kFuture, kFno + 424242});
  const auto snapshots = as_sent(market::dhan_build_chain_snapshots(state()));
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0]["data"]["index"], "NIFTY");
  // The strike has no put in the catalog, so pe_id is null and there is no pe_lot. The
  // at-the-money strike and the forward are null, as nothing has been priced.
  EXPECT_EQ(snapshots[1]["data"], (json{{"atm_strike", nullptr},
                                        {"expiry", "2027-01-29"},
                                        {"index", "BANKNIFTY"},
                                        {"rows", json::array({json{{"ce_id", kBankCall},
                                                                   {"ce_lot", 75},
                                                                   {"ce_price", nullptr},
                                                                   {"pe_id", nullptr},
                                                                   {"pe_price", nullptr},
                                                                   {"straddle", nullptr},
                                                                   {"strike", 50000.0}}})},
                                        {"synthetic_futures", nullptr}}));
  // A new market-stream client learns the feed's state first, then receives the same snapshots.
  for (const bool connected : {false, true}) {
    state().market_feed_connected.store(connected);
    // The status comes first and the two chains follow in the order of the snapshots above,
    // whether the feed is connected or not.
    const auto first = lib::dhan_socket_snapshot(state(), lib::kMarketChannel);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0]["event"], "connection_status");
    EXPECT_EQ(first[0]["data"], (json{{"connected", connected},
                                      {"status", connected ? "Connected" : "Disconnected"}}));
    EXPECT_EQ(first[1]["data"]["index"], "NIFTY");
    EXPECT_EQ(first[2]["data"]["index"], "BANKNIFTY");
  }
}

TEST(DhanChainStrikeKey, RoundsHalvesAwayFromZeroAndSaturates) {
  // The key is the strike in hundredths, rounded. 0.125 is exact in binary, so it gives a true
  // half, 12.5, which becomes 13, and the negative becomes -13. 100.004 gives 10000.4 and so
  // 10000. NaN maps to 0 and values too large for 64 bits to the nearest limit, which avoids an
  // undefined conversion.
  const struct {
    double strike;
    std::int64_t key;
  } cases[] = {
      {23000.0, 2300000},
      {0.125, 13},
      {-0.125, -13},
      {100.004, 10000},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(market::chain_strike_key(c.strike), c.key) << c.strike;
}

TEST_F(DhanMarket, StrikesWithinAHundredthShareTheFirstContractsRow) {
  // The strikes give 10000.4, 10000.1 and 10000.2 hundredths, so all three contracts round to the
  // key 10000 and fall into one row.
  install({contract(1, "CE", 100.004), contract(2, "PE", 100.001), contract(3, "CE", 100.002)});
  subscribe({kNiftyChain});
  const json rows = as_sent(market::dhan_build_chain_snapshots(state()))[0]["data"]["rows"];
  // The second call of that key overwrites the first one's leg; the strike stays the first's.
  EXPECT_EQ(rows, json::array({json{{"ce_id", kFno + 3},
                                    {"ce_lot", 75},
                                    {"ce_price", nullptr},
                                    {"pe_id", kFno + 2},
                                    {"pe_lot", 75},
                                    {"pe_price", nullptr},
                                    {"straddle", nullptr},
                                    {"strike", 100.004}}}));
}

// Two index records of one name with a contract of another expiry between them: the first index
// record prices the chain, the later one wins the view's spots, and the selection is the first
// contract of the subscribed expiry, as the catalog-order scans find them. (Priced from the later
// index record, the pair nearest the spot would be the unpriced one at 30000.)
TEST_F(DhanMarket, ChainsAndTheViewTakeTheCatalogOrdersFirstMatches) {
  // The February contract stands before the January ones, so a search that ignored the expiry
  // would choose it. It also checks that the view's expiries are sorted by date and not listed in
  // catalog order.
  install({index_record(13, "NIFTY"), contract(34000, "CE", 23000.0, "2027-02-25"),
           index_record(26, "NIFTY"), contract(35001, "PE", 23000.0),
           contract(35000, "CE", 23000.0), contract(35002, "CE", 30000.0),
           contract(35003, "PE", 30000.0)});
  subscribe({json{{"expiry", "2027-01-28"}, {"strike_min", 22000}, {"underlying", "NIFTY"}}});
  // Every instrument is priced that could lead to a wrong match: the second index at 30000 and the
  // February call at 500. The pair at 30000 stays unpriced, so choosing it would leave the chain
  // without a forward.
  publish(feed::feed_message({ticker(13, 23040.0F), ticker(26, 30000.0F), ticker(kCall, 100.0F),
                              ticker(kPut, 60.0F), ticker(kFno + 34000, 500.0F)}));
  const json data = as_sent(market::dhan_build_chain_snapshots(state()))[0]["data"];
  EXPECT_EQ(data["atm_strike"], 23000.0);
  EXPECT_EQ(data["synthetic_futures"], 23040.0);
  ASSERT_EQ(data["rows"].size(), 2u);
  EXPECT_EQ(data["rows"][0]["ce_id"], kCall);
  EXPECT_EQ(data["rows"][1]["pe_id"], kPutUp);

  // The selection joins two sources: the bounds come from the subscription, with null for the one
  // it lacks, and the exchange, lot and tick size from the contract found. The list of underlyings
  // is fixed and includes names without a contract in this catalog.
  EXPECT_EQ(market::dhan_option_chain_view(state()),
            (json{{"expiries", {"2027-01-28", "2027-02-25"}},
                  {"selection",
                   {{"exchange", "NFO"},
                    {"expiry", "2027-01-28"},
                    {"lot_size", 75},
                    {"lower_strike", 22000},
                    {"master_name", "NIFTY"},
                    {"tick_size", 0.05},
                    {"underlying", "NIFTY"},
                    {"upper_strike", nullptr}}},
                  {"spots", {{"NIFTY", 30000.0}}},
                  {"success", true},
                  {"underlyings", json::array({json{{"key", "NIFTY"}, {"label", "NIFTY"}},
                                               json{{"key", "BANKNIFTY"}, {"label", "BANKNIFTY"}},
                                               json{{"key", "FINNIFTY"}, {"label", "FINNIFTY"}},
                                               json{{"key", "MIDCPNIFTY"}, {"label", "MIDCPNIFTY"}},
                                               json{{"key", "SENSEX"}, {"label", "SENSEX"}},
                                               json{{"key", "BANKEX"}, {"label", "BANKEX"}}})}}));
}

TEST_F(DhanMarket, TheViewWithoutSubscriptionsListsNiftyAndTheSpotsWhateverTheirAge) {
  publish(ticker(kNiftyIndex, 23040.0F));
  // Long past the age at which a quote stops being fresh. The view still shows the last known
  // spot, unlike the analytics, which need a fresh one.
  clock_->advance(std::chrono::hours(3));
  const json view = market::dhan_option_chain_view(state());
  EXPECT_TRUE(view["selection"].is_null());
  // With no subscription to name an underlying, the expiries listed are those of NIFTY.
  EXPECT_EQ(view["expiries"], json::array({"2027-01-28"}));
  EXPECT_EQ(view["spots"], (json{{"NIFTY", 23040.0}}));
  // A subscription that matches no contract describes nothing.
  subscribe({json{{"expiry", "2027-03-25"}, {"underlying", "BANKNIFTY"}}});
  const json other = market::dhan_option_chain_view(state());
  EXPECT_TRUE(other["selection"].is_null());
  // The underlying of the subscription still decides which expiries are listed, even though its
  // own expiry matches no contract.
  EXPECT_EQ(other["expiries"], json::array({"2027-01-29"}));
}

TEST_F(DhanMarket, TheStrikeFilterListsStrikesOfOneUnderlyingAndExpiryInCatalogOrder) {
  // Holding the shared pointer keeps this catalog alive during the calls below, which take it by
  // reference.
  const auto installed = lib::dhan_catalog_snapshot(state());
  // One entry per contract, so a strike with a call and a put appears twice. The future of the
  // same expiry has no strike and adds nothing.
  EXPECT_EQ(market::chain_strike_filter(*installed, "NIFTY", "2027-01-28"),
            (std::vector<double>{23000.0, 23000.0, 23100.0, 23100.0}));
  EXPECT_EQ(market::chain_strike_filter(*installed, "BANKNIFTY", "2027-01-29"),
            std::vector<double>{50000.0});
  // An empty expiry or underlying matches no contract; it does not act as a wildcard for the
  // others.
  EXPECT_TRUE(market::chain_strike_filter(*installed, "NIFTY", "").empty());
  EXPECT_TRUE(market::chain_strike_filter(*installed, "", "2027-01-28").empty());
}

}  // namespace
}  // namespace dhan_backend::tests
