/*
 * Checks which events a feed message produces, in what order and with what JSON. A test installs a
 * chain in a Market, sets spot or leg prices, then records and publishes a message through feed();
 * take() hands back what was published since it was last called. Expected greeks are computed with
 * the shared pricing functions from the same inputs, so the tests cover the choice of underlying
 * price, time and volatility rather than the formulas. Prices have to be in the state before
 * publishing, because spot and borrowed volatilities are read from there.
 */
#include "revud-iri-diradad/src/market/broadcast/events.h"

#include "broker-core/src/payoff/pricing.h"
#include "revud-iri-diradad/tests/chain_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace proto = revud_iri_diradad::market::feed::protocol;
namespace payoff = broker_core::payoff;
using namespace revud_iri_diradad::market::broadcast;
using chain_fixture::kRate;
using chain_fixture::kYears;
using chain_fixture::Market;
using nlohmann::json;
using namespace std::chrono;

// A full quote whose fields other than token and price are fixed, so tests can spell out the
// expected JSON. The open interest of 4,000,000,000 is above the signed 32-bit maximum of
// 2,147,483,647, which shows a narrowing to int on the way to the event.
proto::Quote quote(std::string token, double ltp) {
  proto::Quote q;
  q.exchange_segment = "nse_fo";
  q.token = std::move(token);
  q.level = 4;
  q.ltp = ltp;
  q.open = 1.0;
  q.high = 2.0;
  q.low = 0.5;
  q.close = 1.5;
  q.average_trade_price = 1.25;
  q.volume = 1200;
  q.last_trade_time = 1741582800;
  q.open_interest = 4'000'000'000u;
  return q;
}

// Records the message first, as the feed consumer does, then publishes it.
void feed(Market& m, const proto::SFeedMessage& message) {
  m.state->kotak_record_index_tick(message);
  m.state->kotak_record_feed_message(message);
  kotak_publish_feed_updates(*m.state, message, m.channel);
}

// Turns expected greeks into the JSON form the events use. A failed calculation is reported here
// and gives a null value, so the error is not dereferenced and the caller can go on to its
// comparison.
json greeks_json(const std::expected<Greeks, payoff::IvError>& g) {
  EXPECT_TRUE(g.has_value());
  return g ? payoff::greeks_to_json(*g) : json();
}

TEST(FeedEventsTest, AnInstrumentOutsideTheChainGivesMarketDataWithIntegerIds) {
  Market m;
  // The fixture's tokens are the strike followed by 1 for the call or 2 for the put, so this chain
  // holds 225001 and 225002, and token 101 matches neither.
  m.install(chain_fixture::chain_rows({22500}));
  feed(m, quote("101", 101.5));
  auto events = m.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "market_data");
  EXPECT_EQ(events[0].second, json::parse(R"({"instrument_id": 101, "price": 101.5,
                                            "tick": {"instrument_token": 101, "last_price": 101.5}})"));
  // The comparison above would accept 101.0 as well, because nlohmann::json compares integers and
  // floating-point numbers by value. The type has to be checked on its own.
  EXPECT_TRUE(events[0].second["instrument_id"].is_number_integer());
  EXPECT_TRUE(events[0].second["tick"]["instrument_token"].is_number_integer());
}

TEST(FeedEventsTest, MarketDataNeedsAnIntegerTokenAndAPositiveFinitePrice) {
  Market m;
  // The first four rows fail on the price, the others on the token: text, an empty string, two
  // signs, and twenty digits, which overflow a 64-bit integer.
  const std::pair<const char*, double> none[] = {
      {"101", 0.0},
      {"101", -1.0},
      {"101", std::numeric_limits<double>::quiet_NaN()},
      {"101", std::numeric_limits<double>::infinity()},
      {"NIFTY", 101.5},
      {"", 101.5},
      {"+-5", 101.5},
      {"99999999999999999999", 101.5},
  };
  for (auto [token, price] : none) {
    kotak_publish_market_data(*m.state, token, price, m.channel);
    EXPECT_TRUE(m.take().empty()) << token << " " << price;
  }
  // One leading sign is accepted and leading zeros are dropped, so "007" is published as the
  // number 7.
  const std::pair<const char*, std::int64_t> ids[] = {{"+7", 7}, {"-7", -7}, {"007", 7}};
  for (auto [token, id] : ids) {
    kotak_publish_market_data(*m.state, token, 1.0, m.channel);
    auto events = m.take();
    ASSERT_EQ(events.size(), 1u) << token;
    EXPECT_EQ(events[0].second["instrument_id"], id);
  }
}

TEST(FeedEventsTest, AChainLegQuoteGivesDeltaOpenInterestAndMarketDataInThatOrder) {
  Market m;
  m.install(chain_fixture::chain_rows({22400, 22500, 22600}));
  m.spot(22500.0);
  feed(m, quote("225001", 120.0));
  auto events = m.take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "option_chain_delta");
  EXPECT_EQ(events[1].first, "oi_update");
  EXPECT_EQ(events[2].first, "market_data");

  // A copy, because the greeks are taken out of it. What remains can then be compared as a whole,
  // which also catches an unexpected extra key.
  json delta = events[0].second;
  ASSERT_TRUE(delta.contains("greeks"));
  const json greeks = delta["greeks"];
  delta.erase("greeks");
  EXPECT_EQ(delta, json::parse(R"({"index": "NIFTY", "expiry": "27MAR2025", "strike": 22500.0,
      "option_type": "CE", "instrument_id": 225001, "price": 120.0,
      "last_trade_time": 1741582800, "open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5,
      "volume": 1200, "average_trade_price": 1.25})"));
  // No put is priced, so the parity forward is out and the spot itself is used.
  EXPECT_EQ(greeks,
            greeks_json(payoff::greeks_from_market_price(120.0, 22500.0, 22500.0, kYears, kRate,
                                                         false, payoff::ThetaRule::AnnualOver365)));
  EXPECT_EQ(events[1].second, json::parse(R"({"index": "NIFTY", "expiry": "27MAR2025",
      "strike": 22500.0, "option_type": "CE", "instrument_id": 225001,
      "open_interest": 4000000000})"));
}

TEST(FeedEventsTest, AChainLegBriefGivesDeltaAndMarketData) {
  Market m;
  m.install(chain_fixture::chain_rows({22500}));
  m.spot(22500.0);
  // A brief carries a price and a time but no open interest, so no oi_update appears between the
  // two events. Its missing day figures are left out of the delta rather than sent as null or 0.
  feed(m, proto::Ltp{"nse_fo", "225002", 110.0, 1741582801});
  auto events = m.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "option_chain_delta");
  EXPECT_EQ(events[1].first, "market_data");
  const json& d = events[0].second;
  EXPECT_EQ(d["option_type"], "PE");
  EXPECT_EQ(d["last_trade_time"], 1741582801);
  for (const char* key : {"open", "high", "low", "close", "volume", "average_trade_price"}) {
    EXPECT_FALSE(d.contains(key)) << key;
  }
  EXPECT_TRUE(d.contains("greeks"));
}

TEST(FeedEventsTest, ALegWithANonNumericTokenGivesANullIdAndNoMarketData) {
  Market m;
  auto rows = chain_fixture::chain_rows({22500});
  // The leg is found by the token's text, so a token that is no number still matches its row. The
  // delta and the open interest update go out with a null id, while market_data, which needs an
  // integer id, is dropped.
  rows[0].instrument_token = "NIFTY";
  m.install(std::move(rows));
  feed(m, quote("NIFTY", 120.0));
  auto events = m.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "option_chain_delta");
  EXPECT_TRUE(events[0].second["instrument_id"].is_null());
  EXPECT_TRUE(events[1].second["instrument_id"].is_null());
}

TEST(FeedEventsTest, NoGreeksWithoutASpotPriceOrAnExpiryDate) {
  {
    Market m;
    m.install(chain_fixture::chain_rows({22500}));
    // No spot was set. The leg's price and open interest are still worth publishing, so the three
    // events stay and just the greeks key is missing.
    feed(m, quote("225001", 120.0));
    auto events = m.take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].second.contains("greeks"));
  }
  {
    Market m;
    // This expiry cannot be read as a date, so no time to expiry exists even with a spot price.
    // The text itself passes unchanged into the event.
    m.install(chain_fixture::chain_rows({22500}, "SOMEDAY"), "SOMEDAY");
    m.spot(22500.0);
    feed(m, quote("225001", 120.0));
    auto events = m.take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].second["expiry"], "SOMEDAY");
    EXPECT_FALSE(events[0].second.contains("greeks"));
  }
}

TEST(FeedEventsTest, TimeToExpiryIsAtLeastSixtySeconds) {
  const auto expiry = year(2025) / March / 27;
  // Options count as expired at 10:00 UTC on the expiry date; the table measures its times
  // backwards from this instant.
  const auto cutoff = sys_days(expiry) + hours(10);
  // Negative entries lie after the cutoff and still give 60 seconds, so the time never reaches
  // zero in the pricing. Fractions of a second are cut off: 61.9 seconds count as 61.
  const std::pair<system_clock::duration, double> table[] = {
      {-hours(1), 60.0},   {-seconds(1), 60.0}, {seconds(0), 60.0},           {seconds(59), 60.0},
      {seconds(60), 60.0}, {seconds(61), 61.0}, {milliseconds(61'900), 61.0}, {hours(24), 86400.0},
  };
  for (auto [before, seconds_left] : table) {
    // The result is in years of 31,557,600 seconds, which is 365.25 days of 86,400 seconds. One
    // day before the cutoff therefore gives 86,400 / 31,557,600, about 0.002738.
    EXPECT_DOUBLE_EQ(kotak_years_to_expiry(expiry, cutoff - before), seconds_left / 31'557'600.0)
        << duration_cast<milliseconds>(before).count();
  }

  // A leg in the last minute is priced with those 60 seconds.
  Market m;
  m.install(chain_fixture::chain_rows({22500}));
  // The clock is 30 seconds before the cutoff, so the minimum applies and the expected greeks
  // below use 60 seconds, not 30.
  m.clock->set(cutoff - seconds(30));
  m.spot(22500.0);
  m.price("nse_fo", "225001", 10.0);
  auto g = kotak_leg_greeks_from_chain(*m.state, *m.state->kotak_chain_state_snapshot(), 22500.0,
                                       "CE", 10.0);
  ASSERT_TRUE(g);
  EXPECT_EQ(payoff::greeks_to_json(*g), greeks_json(payoff::greeks_from_market_price(
                                            10.0, 22500.0, 22500.0, 60.0 / 31'557'600.0, kRate,
                                            false, payoff::ThetaRule::AnnualOver365)));
}

TEST(FeedEventsTest, APutWithoutAVolatilityOfItsOwnTakesTheCallsAtItsStrike) {
  Market m;
  m.install(chain_fixture::chain_rows({22500, 22600}));
  m.spot(22500.0);
  // The call at the put's own strike is the one priced leg that can lend a volatility here.
  m.price("nse_fo", "226001", 80.0);
  // No volatility reaches a put above its discounted strike.
  feed(m, quote("226002", 30000.0));
  auto events = m.take();
  ASSERT_EQ(events.size(), 3u);
  ASSERT_TRUE(events[0].second.contains("greeks"));
  // The expected value is built in two steps: the volatility comes from the call's price of 80
  // (last argument false), then the greeks are computed for the put (true) with that volatility.
  // The put's own price of 30000 enters neither step.
  auto iv = payoff::implied_volatility(80.0, 22500.0, 22600.0, kYears, kRate, false);
  ASSERT_TRUE(iv);
  auto expected = payoff::compute_greeks(*iv, 22500.0, 22600.0, kYears, kRate, true,
                                         payoff::ThetaRule::AnnualOver365);
  ASSERT_TRUE(expected);
  EXPECT_EQ(events[0].second["greeks"], payoff::greeks_to_json(*expected));
}

TEST(FeedEventsTest, WithoutAnyOtherVolatilityTheAtmRowLendsItsCall) {
  Market m;
  m.install(chain_fixture::chain_rows({22500, 22600}));
  m.spot(22500.0);
  m.price("nse_fo", "225001", 150.0);  // ATM call, no put: parity has no row
  // The 22600 put has no usable volatility and the call at its strike has no price, so the lender
  // is the call at 22500, the strike nearest the spot.
  auto g = kotak_leg_greeks_from_chain(*m.state, *m.state->kotak_chain_state_snapshot(), 22600.0,
                                       "PE", 30000.0);
  ASSERT_TRUE(g);
  auto iv = payoff::implied_volatility(150.0, 22500.0, 22500.0, kYears, kRate, false);
  ASSERT_TRUE(iv);
  // The borrowed volatility is found at strike 22500 but applied at 22600: a lender gives its
  // volatility, not its strike.
  EXPECT_EQ(*g, *payoff::compute_greeks(*iv, 22500.0, 22600.0, kYears, kRate, true,
                                        payoff::ThetaRule::AnnualOver365));
  // A price of 0 or an unknown type gets nothing, whatever could be borrowed.
  const auto chain = m.state->kotak_chain_state_snapshot();
  EXPECT_FALSE(kotak_leg_greeks_from_chain(*m.state, *chain, 22600.0, "PE", 0.0));
  // Option types are matched by case, so "pe" is unknown although "PE" is a put.
  EXPECT_FALSE(kotak_leg_greeks(*m.state, *chain, 22600.0, "pe", 30000.0, 22500.0, 22500.0, kYears,
                                kRate, std::nullopt));
}

TEST(FeedEventsTest, IndexTicksGiveSpotAndTheAtmStrikeOfTheSelectedChainOnly) {
  Market m;
  m.install(chain_fixture::chain_rows({22400, 22500, 22600}));
  // The change figures are passed on as received: 50 on a close of 47950 would be about 0.104
  // percent, yet the event carries the tick's 0.1. The installed chain is for NIFTY, so this index
  // gets no ATM event.
  proto::IndexTick bank{"nse_cm", "26009", "Nifty Bank", 48000.0, 47900.0,   48100.0,
                        47800.0,  47950.0, 50.0,         0.1,     1741582800};
  feed(m, bank);
  auto events = m.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "spot_update");
  EXPECT_EQ(events[0].second, json::parse(R"({"index": "BANKNIFTY", "spot": 48000.0,
      "last_trade_time": 1741582800, "open": 47900.0, "high": 48100.0, "low": 47800.0,
      "close": 47950.0, "change": 50.0, "change_percent": 0.1})"));

  // No price under ("nse_cm", "Nifty 50") yet: spot 0 and the strike nearest 0.
  proto::IndexTick nifty{"nse_cm", "26000", "Nifty 50", 22540.0};
  // The ATM event does not take its spot from the tick: the tick says 22540, but the event reports
  // the 0 found in the state.
  feed(m, nifty);
  events = m.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "spot_update");
  EXPECT_EQ(events[1].first, "atm_strike_update");
  EXPECT_EQ(events[1].second, json::parse(R"({"index": "NIFTY", "expiry": "27MAR2025",
      "spot": 0.0, "atm_strike": 22400.0})"));

  // Every tick repeats it, even unchanged.
  m.spot(22540.0);
  // The nearest strike to 22540 is 22500, 40 away, against 60 for 22600.
  for (int i = 0; i < 2; ++i) {
    feed(m, nifty);
    events = m.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].second["atm_strike"], 22500.0);
    EXPECT_EQ(events[1].second["spot"], 22540.0);
  }

  // An index name that maps to no known symbol produces nothing, not even a spot_update.
  feed(m, proto::IndexTick{"nse_cm", "1", "Nifty Smallcap", 100.0});
  EXPECT_TRUE(m.take().empty());
}

TEST(FeedEventsTest, IndicativeClosesOfKnownIndicesOnly) {
  Market m;
  // A close names its index by token alone, and no index tick has tied 26000 to a symbol yet, so
  // there is nothing to publish it under.
  feed(m, proto::IndicativeClose{"nse_cm", "26000", 22600.0});
  EXPECT_TRUE(m.take().empty());

  // The symbol is known from an index tick; its key then has no price of its own.
  m.state->kotak_record_index_tick(proto::IndexTick{"nse_cm", "26000", "Nifty 50", 22500.0});
  m.state->kotak_record_quote("nse_cm", "26000", 0.0);
  // Published without feed(), which leaves out the recording step. With a spot of 0 the change is
  // the whole close, 22600, and the percentage is set to 0 instead of dividing by zero.
  kotak_publish_feed_updates(*m.state, proto::IndicativeClose{"nse_cm", "26000", 22600.0},
                             m.channel);
  auto events = m.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "cas_indicative_close_update");
  const auto now = duration_cast<seconds>(chain_fixture::kStart.time_since_epoch()).count();
  EXPECT_EQ(events[0].second, json({{"index", "nifty"},
                                    {"close",
                                     {{"underlying", "NIFTY"},
                                      {"spot", 0.0},
                                      {"indicative_close", 22600.0},
                                      {"change", 22600.0},
                                      {"percent_change", 0.0},
                                      {"source", "sfeed_cas"},
                                      {"timestamp", now}}}}));

  // With a spot recorded under the token, the change is 22600 - 22500 = 100, or about 0.444
  // percent of the spot.
  m.state->kotak_record_quote("nse_cm", "26000", 22500.0);
  kotak_publish_feed_updates(*m.state, proto::IndicativeClose{"nse_cm", "26000", 22600.0},
                             m.channel);
  events = m.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["close"]["spot"], 22500.0);
  EXPECT_EQ(events[0].second["close"]["change"], 100.0);
  EXPECT_DOUBLE_EQ(events[0].second["close"]["percent_change"].get<double>(),
                   100.0 / 22500.0 * 100.0);
}

TEST(FeedEventsTest, AMarketStatus) {
  Market m;
  feed(m, proto::Status{"nse_cm", "", 1, "Market open"});
  auto events = m.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "market_status");
  EXPECT_EQ(events[0].second, json::parse(R"({"exchange_segment": "nse_cm", "status": "Market open",
                            "status_code": 1})"));
}

}  // namespace
