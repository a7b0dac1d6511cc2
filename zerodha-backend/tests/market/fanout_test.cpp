// One tick into events: market data, spot and re-centring, chain deltas with Greeks, open
// interest, and the ATM strike, synthetic futures and straddle tracking with its chart records.
#include "zerodha-backend/src/market/fanout.h"

#include "foundation/src/json/json.h"

#include "zerodha-backend/src/market/charts.h"
#include "zerodha-backend/src/market/pins.h"
#include "zerodha-backend/tests/market/chain_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace zerodha_backend::market {
namespace {

using namespace chain_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sends single ticks through publish_market_updates and collects what comes out on three ways:
// events returned by tick(), chart records gathered in records, and the subscription signal.
// Quotes set with store() prepare the state; tick() is the step under test.
struct FanoutRig : ChainRig {
  FanoutRig() {
    // A recorder whose queue the test reads instead of a recorder task.
    auto [sender, receiver] = rt::mpsc::channel<ChartRecord>(64);
    // Each tick() empties the queue, so the 64 places only have to hold the records of one tick.
    queue.emplace(std::move(receiver));
    state.chart_recorder = std::make_shared<const ChartRecorder>(
        ChartRecorder{std::move(sender), ChartStore{}, rt::watch::channel<bool>(false).second, {}});
    // Tests mark the current value as seen with borrow_and_update, then ask has_changed whether
    // the next tick raised the signal.
    signal = state.subscription_signal.subscribe();
  }
  // Pins tokens for one owner, checked against the master's rows. The master lock is taken before
  // the subscriptions lock.
  void pin(std::vector<std::uint32_t> tokens) {
    std::shared_lock master(state.instruments->mu);
    std::lock_guard lk(state.subscriptions->mu);
    // A failed assertion leaves only this method; the calling test goes on.
    ASSERT_TRUE(update_pins(state.subscriptions->value, "owner", tokens, state.instruments->value)
                    .has_value());
  }
  // Publishes one tick and returns its events. Its chart records are added to those of earlier
  // ticks, so counts of records in the tests are totals.
  std::vector<Event> tick(std::uint32_t token, double price,
                          std::optional<std::uint32_t> oi = std::nullopt) {
    // Named in full because this method hides the base's function of the same name.
    publish_market_updates(state, ChainRig::tick(token, price, oi));
    // try_recv does not wait, so this relies on publish_market_updates having queued its records
    // before it returns.
    while (auto r = queue->try_recv()) {
      EXPECT_EQ(r->kind, kChartKindAtm);
      records.push_back(Recorded{std::move(r->record_key), r->ts, std::move(r->payload)});
    }
    return drain();
  }
  // Prices the ATM pair of kNear at 22,000 with a forward of 22,025.
  void price_pair() {
    // The same two prices add up to the straddle of 120 + 95 = 215 that the tracking tests expect.
    store(leg_token(kNear, 22000, false), 120);
    store(leg_token(kNear, 22000, true), 95);
  }
  struct Recorded {
    std::string record_key;
    std::int64_t ts_ms = 0;
    nlohmann::json payload;
  };
  std::optional<rt::mpsc::Receiver<ChartRecord>> queue;
  std::vector<Recorded> records;
  rt::watch::Receiver<std::uint64_t> signal;
};

TEST(Fanout, UnknownTokenYieldsMarketDataOnlyAndIsStored) {
  FanoutRig rig;
  const auto events = rig.tick(777, 12.5);
  EXPECT_THAT(ChainRig::names(events), ElementsAre("market_data"));
  EXPECT_EQ(events[0].data["instrument_id"], 777);
  EXPECT_EQ(events[0].data["price"], 12.5);
  // The tick travels inside the event as an embedded record, so it has to be unpacked before its
  // members can be read.
  auto tick = foundation::json::embedded_record(events[0].data["tick"]);
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ((*tick)["instrument_token"], 777);
  EXPECT_EQ((*tick)["mode"], "ltp");
  // The tick keeps the decoder's member order.
  EXPECT_EQ(tick->begin().key(), "instrument_token");
  std::lock_guard lk(rig.state.market_data->mu);
  ASSERT_NE(rig.state.market_data->quotes.tick(777), nullptr);
}

TEST(Fanout, IndexTickCentresAWaitingChainOnce) {
  FanoutRig rig;
  rig.follow({nifty()}, std::nullopt);
  (void)rig.signal.borrow_and_update();
  // The chain was followed without a reference spot and waits for one. This first index price
  // centres it, which brings the second spot_update and the snapshot; the later tick at 23000
  // sends neither.
  const auto first = rig.tick(kNiftyIndex, 22050);
  EXPECT_THAT(ChainRig::names(first),
              ElementsAre("market_data", "spot_update", "spot_update", "option_chain_snapshot"));
  EXPECT_EQ(first[1].data, (nlohmann::json{{"index", "NIFTY"}, {"spot", 22050.0}}));
  EXPECT_EQ(first[3].data["rows"].size(), 7u);
  EXPECT_TRUE(rig.signal.has_changed());
  (void)rig.signal.borrow_and_update();
  // Seven rows of a call and a put make 14 tokens, and 2 more are wanted beside the window.
  EXPECT_EQ(rig.subscriptions().desired_tokens.size(), 2u + 14u);

  // The spot moves by 950 points, yet a chain that has its centre keeps its window, and no new
  // subscription is signalled.
  const auto second = rig.tick(kNiftyIndex, 23000);
  EXPECT_THAT(ChainRig::names(second), ElementsAre("market_data", "spot_update"));
  EXPECT_FALSE(rig.signal.has_changed());
}

TEST(Fanout, FailedRecentringIsANotification) {
  FanoutRig rig;
  rig.follow({nifty()}, std::nullopt);
  {
    // 3,000 pinned tokens leave no room for the chain's window.
    std::lock_guard lk(rig.state.subscriptions->mu);
    auto& pins = rig.state.subscriptions->value.pins["full"];
    // 2,998 pins and the 2 tokens wanted beside the window reach the limit of 3,000 exactly, so
    // not one leg of the window fits.
    for (std::uint32_t t = 100000; pins.size() < 2998; ++t) pins.insert(t);
  }
  const auto events = rig.tick(kNiftyIndex, 22050);
  EXPECT_THAT(ChainRig::names(events), ElementsAre("market_data", "spot_update", "notification"));
  EXPECT_EQ(
      events[2].data,
      (nlohmann::json{{"message", "Market socket supports at most 3,000 valid instrument tokens"},
                      {"type", "error"}}));
  // A failed centring must leave no reference spot, so the chain still counts as waiting.
  EXPECT_TRUE(rig.subscriptions().reference_spots.empty());
}

TEST(Fanout, OptionTicksCarryDeltasAndOpenInterest) {
  FanoutRig rig;
  // No chain is followed, so the ticks below yield no ATM events. The spot and the pair are there
  // for the Greeks.
  rig.store(kNiftyIndex, 22010);
  rig.price_pair();
  const std::uint32_t call = leg_token(kNear, 22050, false);
  const auto ltp = rig.tick(call, 70);
  EXPECT_THAT(ChainRig::names(ltp), ElementsAre("market_data", "option_chain_delta"));
  const auto& delta = ltp[1].data;
  EXPECT_EQ(delta["index"], "NIFTY");
  EXPECT_EQ(delta["expiry"], kNear);
  EXPECT_EQ(delta["strike"], 22050.0);
  EXPECT_EQ(delta["option_type"], "CE");
  EXPECT_EQ(delta["instrument_id"], call);
  EXPECT_EQ(delta["price"], 70.0);
  EXPECT_TRUE(delta["straddle"].is_null());
  ASSERT_TRUE(delta["greeks"].is_object());
  EXPECT_GT(delta["greeks"]["iv"].get<double>(), 0);

  // An open interest of 0 is a value and gets its event; the tick before had none at all and sent
  // no oi_update.
  const auto full = rig.tick(call, 71, 0);
  EXPECT_THAT(ChainRig::names(full), ElementsAre("market_data", "option_chain_delta", "oi_update"));
  EXPECT_EQ(full[2].data, (nlohmann::json{{"expiry", kNear},
                                          {"index", "NIFTY"},
                                          {"instrument_id", call},
                                          {"open_interest", 0},
                                          {"option_type", "CE"},
                                          {"strike", 22050.0}}));
}

TEST(Fanout, StaleIndexFutureAndNonFinitePrice) {
  FanoutRig rig;
  rig.store(kNiftyIndex, 22010);
  // The spot is now too old while the option's own tick is new. Without a pricing context the
  // delta is still sent, only with null Greeks.
  rig.clock->advance(std::chrono::seconds(16));
  const auto stale = rig.tick(leg_token(kNear, 22050, false), 70);
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_TRUE(stale[1].data["greeks"].is_null());

  // A future belongs to the chain but has no strike, so it gets a delta with null strike and no
  // Greeks.
  const auto future = rig.tick(kFuture, 22080);
  ASSERT_EQ(future.size(), 2u);
  EXPECT_EQ(future[1].data["option_type"], "FUT");
  EXPECT_TRUE(future[1].data["strike"].is_null());

  // JSON has no number for NaN. Both events must still go out, with null as the price.
  const auto nan =
      rig.tick(leg_token(kNear, 22100, true), std::numeric_limits<double>::quiet_NaN());
  ASSERT_EQ(nan.size(), 2u);
  EXPECT_TRUE(nan[0].data["price"].is_null());
  EXPECT_TRUE(nan[1].data["price"].is_null());
}

// The tick events' records are reused once released (here at once: nobody listens at first), so
// a tick of another shape must leave nothing of the last one in its events.
TEST(Fanout, AReusedEventCarriesOnlyItsOwnTick) {
  FanoutRig rig;
  rig.store(kNiftyIndex, 22010);
  // With spot and pair fresh, the two option ticks below carry Greeks, a strike and open interest,
  // all of which the future's tick lacks.
  rig.price_pair();
  // Drops the subscription, so nobody holds on to the events of the next two ticks and their
  // records are free for reuse.
  rig.events = {};
  (void)rig.tick(leg_token(kNear, 22050, false), 70, 5);
  (void)rig.tick(leg_token(kNear, 22050, false), 71, 6);
  // Subscribed again before the future's tick, so its events are the ones read below.
  rig.events = rig.state.market_events.subscribe();

  const auto future = rig.tick(kFuture, 22080.5);
  ASSERT_THAT(ChainRig::names(future), ElementsAre("market_data", "option_chain_delta"));
  // The whole text is compared, so a leftover member, a missing null or another member order would
  // show.
  EXPECT_EQ(foundation::json::write(future[0].data),
            R"({"instrument_id":5000,"price":22080.5,"tick":{"instrument_token":5000,)"
            R"("last_price":22080.5,"tradable":true,"mode":"ltp","last_quantity":null,)"
            R"("average_price":null,"volume":null,"total_buy":null,"total_sell":null,)"
            R"("open":null,"high":null,"low":null,"close":null,"price_change":null,)"
            R"("last_trade_time":null,"exchange_timestamp":null,"oi":null,"oi_high":null,)"
            R"("oi_low":null,"buy":[],"sell":[]}})");
  // Greeks and strike were filled by the option ticks and must be null again here.
  EXPECT_EQ(foundation::json::write(future[1].data),
            R"({"expiry":"2026-12-17","greeks":null,"index":"NIFTY","instrument_id":5000,)"
            R"("option_type":"FUT","price":22080.5,"straddle":null,"strike":null})");
}

TEST(Fanout, RowsOutsideTheMasterComeFromTheInstrumentCache) {
  FanoutRig rig;
  MasterInstrument stock = option_row(kStockOption, "RELIANCE", kNear, 1300, "CE");
  {
    std::unique_lock lk(rig.state.instrument_cache->mu);
    // The row goes into the cache only, so the delta below shows that the lookup goes on there
    // when the master has no such token.
    rig.state.instrument_cache->value.emplace(kStockOption, stock);
  }
  const auto events = rig.tick(kStockOption, 12);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].data["index"], "RELIANCE");
  // No price of RELIANCE itself is stored, so there is nothing to price the option against.
  EXPECT_TRUE(events[1].data["greeks"].is_null());
}

// Keeps the names of the derived events in the order they were sent, so tests can match them
// exactly without the market data, spot and chain events around them.
std::vector<std::string> atm_names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name.starts_with("atm_") || e.name == "synthetic_futures_update") out.push_back(e.name);
  }
  return out;
}

TEST(AtmTracking, FirstDerivableTickPublishesAllThreeAndRecordsTheStraddle) {
  FanoutRig rig;
  rig.follow({nifty()}, 22050);
  rig.price_pair();
  rig.clock->set(*foundation::time::parse_rfc3339("2026-12-16T03:45:02.250Z"));
  // Stored again under the new time, so that both legs are fresh at the tick whatever the clock
  // showed before.
  rig.price_pair();
  const auto events = rig.tick(kNiftyIndex, 22010);
  EXPECT_THAT(atm_names(events),
              ElementsAre("atm_strike_update", "synthetic_futures_update", "atm_straddle_update"));
  // Gives the data of the first event of that name, or a JSON null, which fails the comparisons
  // below, if there is none.
  const auto find = [&](std::string_view name) {
    for (const auto& e : events) {
      if (e.name == name) return e.data;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(find("atm_strike_update"),
            (nlohmann::json{{"atm_strike", 22000.0}, {"expiry", kNear}, {"index", "NIFTY"}}));
  // The published future is the plain forward, 22000 + 120 - 95, without the discounting the
  // pricing context applies.
  EXPECT_EQ(find("synthetic_futures_update"),
            (nlohmann::json{{"expiry", kNear}, {"index", "NIFTY"}, {"price", 22025.0}}));
  // The time is the clock's 03:45:02.250 UTC moved by five and a half hours; the value is 120 +
  // 95.
  const nlohmann::json straddle{{"expiry", kNear},
                                {"strike", 22000.0},
                                {"time", "2026-12-16T09:15:02.250+05:30"},
                                {"underlying", "NIFTY"},
                                {"value", 215.0}};
  EXPECT_EQ(find("atm_straddle_update"), straddle);
  ASSERT_EQ(rig.records.size(), 1u);
  EXPECT_EQ(rig.records[0].record_key, std::string("NIFTY:") + kNear);
  // The same instant as the payload's time, in milliseconds since 1970 UTC.
  EXPECT_EQ(rig.records[0].ts_ms, 1797392702250);
  // Record and event carry the same object, so a stored chart point reads like a live one.
  EXPECT_EQ(rig.records[0].payload, straddle);
}

TEST(AtmTracking, PublishesOnlyWhatChanged) {
  FanoutRig rig;
  rig.follow({nifty()}, 22050);
  rig.price_pair();
  // With the put at 125 this pair gives 22050 + 80 - 125 = 22005. It is chosen once the spot is
  // nearer to 22050 than to 22000.
  rig.store(leg_token(kNear, 22050, false), 80);
  rig.store(leg_token(kNear, 22050, true), 125);
  // At 22010 the pair is 22000's. Its forward of 22025 is as near to 22000 as to 22050, so the ATM
  // strike is the lower one.
  ASSERT_EQ(atm_names(rig.tick(kNiftyIndex, 22010)).size(), 3u);

  // The spot moves the pair to 22,050: forward 22,005, same ATM strike.
  EXPECT_THAT(atm_names(rig.tick(kNiftyIndex, 22040)),
              ElementsAre("synthetic_futures_update", "atm_straddle_update"));
  // Back to the first pair and forward; then a tick of the ATM call at the same price.
  EXPECT_THAT(atm_names(rig.tick(kNiftyIndex, 22010)),
              ElementsAre("synthetic_futures_update", "atm_straddle_update"));
  // Strike and forward stay the same, but a tick of an ATM leg publishes the straddle even when
  // its price repeats.
  EXPECT_THAT(atm_names(rig.tick(leg_token(kNear, 22000, false), 120)),
              ElementsAre("atm_straddle_update"));
  // A call two strikes away, nothing derived changes.
  EXPECT_THAT(atm_names(rig.tick(leg_token(kNear, 22100, false), 30)), IsEmpty());
  // An index of another underlying, or a token of no tracked chain.
  EXPECT_THAT(atm_names(rig.tick(kBankIndex, 48000)), IsEmpty());
  EXPECT_THAT(atm_names(rig.tick(777, 1)), IsEmpty());
  // One record for each of the four straddle updates; the last three ticks add none.
  EXPECT_EQ(rig.records.size(), 4u);
}

TEST(AtmTracking, StaleLegsAndUnderivableChains) {
  FanoutRig rig;
  rig.follow({nifty()}, 22050);
  rig.store(leg_token(kNear, 22000, true), 95);
  // Makes the put at 22000 exactly 15 seconds old, the last age that is still fresh. The three
  // legs stored next are new.
  rig.clock->advance(std::chrono::seconds(15));
  rig.store(leg_token(kNear, 22050, false), 80);
  rig.store(leg_token(kNear, 22050, true), 125);
  rig.store(leg_token(kNear, 22000, false), 120);
  // The pair at 22,000 is fresh (15 s), but at 22,040 the pair is 22,050's: forward 22,005, ATM
  // 22,000, whose put is still fresh for this tick.
  rig.clock->advance(std::chrono::milliseconds(1));
  // Now the ATM put (22,000) is stale: strike and price update, no straddle.
  EXPECT_THAT(atm_names(rig.tick(kNiftyIndex, 22040)),
              ElementsAre("atm_strike_update", "synthetic_futures_update"));
  // A straddle that is not published must not be recorded either.
  EXPECT_TRUE(rig.records.empty());

  // Everything stale: the entry goes, nothing is published.
  rig.clock->advance(std::chrono::seconds(20));
  // Only the spot is renewed. The legs are all more than 20 seconds old, so no pair gives a
  // forward.
  rig.store(kNiftyIndex, 22040);
  EXPECT_THAT(atm_names(rig.tick(kNiftyIndex, 22040)), IsEmpty());
  {
    std::lock_guard lk(rig.state.market_data->mu);
    // The published entry has to go with the forward. If it stayed, the same values would later be
    // taken as unchanged and not sent.
    EXPECT_FALSE(rig.state.market_data->quotes.published_synthetic("NIFTY", kNear).has_value());
  }
  // Derivable again: both updates as for a new entry.
  rig.store(leg_token(kNear, 22050, false), 80);
  rig.store(leg_token(kNear, 22050, true), 125);
  // Strike 22000 and price 22005 are what was last published, yet both go out because the entry
  // was removed. The legs at 22000 are still stale, so there is no straddle.
  EXPECT_THAT(atm_names(rig.tick(kNiftyIndex, 22040)),
              ElementsAre("atm_strike_update", "synthetic_futures_update"));
}

TEST(AtmTracking, TrackedChainsFromSelectionsAndPins) {
  // A pinned NIFTY option of the followed chain adds nothing; a pinned option of the next
  // expiry adds that chain; a stock option adds none.
  std::vector<MasterInstrument> rows = test_master();
  rows.push_back(option_row(kStockOption, "RELIANCE", kNear, 1300, "CE"));
  // Even with an index row named RELIANCE in the master, the stock option's chain must not be
  // tracked.
  rows.push_back(index_row(90, "RELIANCE"));
  FanoutRig rig;
  {
    std::unique_lock lk(rig.state.instruments->mu);
    // Replaced before follow, pin and the first tick, so that all of them work on the new rows.
    rig.state.instruments->value = rows;
  }
  rig.follow({nifty()}, 22050);
  rig.pin({leg_token(kNear, 22000, false), leg_token(kNext, 22000, false), kStockOption});
  rig.price_pair();
  // The next expiry gets a pair of its own: 22000 + 125 - 100 gives the same forward of 22025.
  rig.store(leg_token(kNext, 22000, false), 125);
  rig.store(leg_token(kNext, 22000, true), 100);
  rig.store(kStockOption, 10);
  const auto events = rig.tick(kNiftyIndex, 22010);
  std::vector<std::string> expiries;
  for (const auto& e : events) {
    if (e.name == "atm_strike_update") expiries.push_back(e.data["expiry"]);
  }
  // One strike update for each chain, the nearer expiry first. The pin inside the followed chain
  // brings no second one.
  EXPECT_THAT(expiries, ElementsAre(kNear, kNext));
  EXPECT_EQ(rig.records.size(), 2u);
}

TEST(AtmTracking, ChainsThatDifferOnlyInExchangeShareOneEntry) {
  FanoutRig rig;
  std::vector<MasterInstrument> rows = test_master();
  rows.push_back(option_row(8000, "NIFTY", kNear, 22000, "CE", "BFO"));
  {
    std::unique_lock lk(rig.state.instruments->mu);
    rig.state.instruments->value = rows;
  }
  // Two selections that differ only in exchange. Published values are looked up by underlying and
  // expiry, so both chains meet the same entry.
  rig.follow({nifty(), {"NIFTY", kNear, "BFO", std::nullopt, std::nullopt}}, 22050);
  rig.price_pair();
  const auto events = rig.tick(kNiftyIndex, 22010);
  // The BFO chain finds the NFO chain's values already published: nothing of its own.
  EXPECT_THAT(atm_names(events),
              ElementsAre("atm_strike_update", "synthetic_futures_update", "atm_straddle_update"));
  // The shared entry also keeps the straddle from being recorded twice under the same key.
  EXPECT_EQ(rig.records.size(), 1u);
}

}  // namespace
}  // namespace zerodha_backend::market

namespace zerodha_backend::market {
namespace {

// The tick's record text written straight from the tick, against the house writer over its JSON
// form, for random ticks of every shape.
TEST(Fanout, TickRecordIsTheWritersTextOfTheTick) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::uint32_t> u32;
  std::uniform_int_distribution<int> coin(0, 3);
  std::uniform_real_distribution<double> price(-1e6, 1e8);
  // Values that are hard to write alike: both zeros, a very small number, long fractions, and NaN
  // and infinity, which JSON cannot hold as numbers.
  const double specials[] = {0.0,
                             -0.0,
                             1e-7,
                             123456789.125,
                             42949672.95,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             250.0};
  // One value in four is a special one. The 8 is the length of the array above and must change
  // with it.
  const auto some_double = [&] { return coin(gen) == 0 ? specials[u32(gen) % 8] : price(gen); };
  for (int i = 0; i < 500; ++i) {
    Tick t;
    t.instrument_token = u32(gen);
    t.last_price = some_double();
    t.tradable = coin(gen) != 0;
    // coin gives 0 to 3, so the remainder stays within 0 to 2, with 0 drawn twice as often.
    t.mode = static_cast<TickMode>(coin(gen) % 3);
    if (coin(gen)) t.last_quantity = u32(gen);
    if (coin(gen)) t.average_price = some_double();
    if (coin(gen)) t.volume = u32(gen);
    if (coin(gen)) t.total_buy = u32(gen);
    if (coin(gen)) t.total_sell = u32(gen);
    if (coin(gen)) t.open = some_double();
    if (coin(gen)) t.high = some_double();
    if (coin(gen)) t.low = some_double();
    if (coin(gen)) t.close = some_double();
    // The cast turns the upper half of the range into negative numbers, so price changes of both
    // signs occur.
    if (coin(gen)) t.price_change = static_cast<std::int32_t>(u32(gen));
    if (coin(gen)) t.last_trade_time = u32(gen);
    if (coin(gen)) t.exchange_timestamp = u32(gen);
    if (coin(gen)) t.oi = u32(gen);
    if (coin(gen)) t.oi_high = u32(gen);
    if (coin(gen)) t.oi_low = u32(gen);
    // The depth is either empty or five levels on both sides, so empty lists are written as well
    // as full ones.
    if (coin(gen)) {
      for (int d = 0; d < 5; ++d) {
        (void)t.buy.push_back({u32(gen), some_double(), static_cast<std::uint16_t>(u32(gen))});
        (void)t.sell.push_back({u32(gen), some_double(), static_cast<std::uint16_t>(u32(gen))});
      }
    }
    const nlohmann::json ours = tick_record(t);
    // The slower way, through a JSON value of the tick, sets the expected text.
    const nlohmann::json house = foundation::json::embed_record(tick_json(t));
    // Text is compared instead of values, so member order and number format must agree too. The
    // index of the failing tick is printed.
    ASSERT_EQ(foundation::json::write(ours), foundation::json::write(house)) << i;
  }
}

}  // namespace
}  // namespace zerodha_backend::market
