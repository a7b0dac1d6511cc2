/*
 * Checks the option_chain_snapshot event that is built from a market state: the at-the-money
 * strike, the ids and prices of each leg, and the greeks. The tests install a chain in a Market,
 * record prices, move its manual clock where time matters, and compare the event's JSON. Expected
 * greeks are worked out with the same pricing functions, so what is tested is the choice of
 * inputs: the underlying price, the time to expiry and the volatility given to each leg. The last
 * test covers the filter for fresh option quotes, which needs no installed chain.
 */
#include "revud-iri-diradad/src/market/broadcast/snapshot.h"

#include "broker-core/src/payoff/pricing.h"
#include "revud-iri-diradad/src/market/broadcast/events.h"
#include "revud-iri-diradad/tests/chain_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace payoff = broker_core::payoff;
using namespace revud_iri_diradad::market::broadcast;
using chain_fixture::kRate;
using chain_fixture::kYears;
using chain_fixture::Market;
using nlohmann::json;
using namespace std::chrono;

// The greeks are compared as whole JSON objects, so the expected ones need the theta rule the
// snapshot uses; another rule would fail every such comparison.
constexpr auto kTheta = payoff::ThetaRule::AnnualOver365;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The early return
// keeps a missing event from being dereferenced.
json snapshot(Market& m) {
  auto event = kotak_chain_snapshot_event(*m.state);
  EXPECT_TRUE(event);
  if (!event) return json();
  EXPECT_EQ(event->event, "option_chain_snapshot");
  return event->data;
}

// If there are no greeks, the failure is recorded and a null JSON is returned, so the test goes on
// to its comparison instead of reading an empty optional.
json greeks(double sigma, double s, double k, double t, bool put) {
  auto g = payoff::compute_greeks(sigma, s, k, t, kRate, put, kTheta);
  EXPECT_TRUE(g);
  return g ? payoff::greeks_to_json(*g) : json();
}

// Solves the volatility from the unrounded inputs. NaN stands in when there is none, after the
// failure has been recorded.
double iv(double price, double s, double k, double t, bool put) {
  auto v = payoff::implied_volatility(price, s, k, t, kRate, put);
  EXPECT_TRUE(v);
  return v.value_or(NAN);
}

TEST(ChainSnapshotTest, NoneWithoutAChain) {
  Market m;
  EXPECT_EQ(kotak_chain_snapshot_event(*m.state), nullptr);
  // A selection whose chain could not be built (no registry) is no chain either.
  m.state->kotak_install_chain("NIFTY", "27MAR2025", "nse_fo");
  // The state may hold a selection while it has no chain, so the event depends on the chain and
  // not on the selection.
  EXPECT_EQ(kotak_chain_snapshot_event(*m.state), nullptr);
}

TEST(ChainSnapshotTest, WithoutPricesTheLowestStrikeAndNoGreeks) {
  Market m;
  m.install(chain_fixture::chain_rows({22400, 22500}));
  // With the spot at 0 the nearest strike is the lowest, 22400. Legs that were never priced show
  // 0.0 and have no greeks keys, and the tokens, which are text in the registry, come out as
  // numbers.
  EXPECT_EQ(snapshot(m), json::parse(R"({"index": "NIFTY", "expiry": "27MAR2025", "spot": 0.0,
      "atm_strike": 22400.0, "rows": [
      {"strike": 22400.0, "ce_id": 224001, "pe_id": 224002, "ce_price": 0.0, "pe_price": 0.0},
      {"strike": 22500.0, "ce_id": 225001, "pe_id": 225002, "ce_price": 0.0, "pe_price": 0.0}]})"));
}

TEST(ChainSnapshotTest, AChainWithoutRows) {
  Market m;
  // The only contracts expire on 27MAR2025, so the chain of 03APR2025 is installed but empty. An
  // event is still made, with the real spot and an ATM strike of 0.
  m.install(chain_fixture::chain_rows({22400}), "03APR2025");
  m.spot(22500.0);
  EXPECT_EQ(snapshot(m), json::parse(R"({"index": "NIFTY", "expiry": "03APR2025", "spot": 22500.0,
                                          "atm_strike": 0.0, "rows": []})"));
}

TEST(ChainSnapshotTest, TiesGoToTheLowerStrike) {
  // Equal |C - P| at 22400 and 22500.
  Market m;
  // Parity takes the strike with the smallest |C - P|: 100 at 22300, then 10 at both 22400 and
  // 22500. The lower of the two equal strikes wins.
  m.install(chain_fixture::chain_rows({22300, 22400, 22500}));
  m.price("nse_fo", "224001", 110.0);
  m.price("nse_fo", "224002", 100.0);
  m.price("nse_fo", "225001", 100.0);
  m.price("nse_fo", "225002", 110.0);
  m.price("nse_fo", "223001", 150.0);
  m.price("nse_fo", "223002", 50.0);
  EXPECT_EQ(kotak_atm_strike_by_parity(*m.state, *m.state->kotak_chain_state_snapshot()), 22400.0);
  EXPECT_EQ(snapshot(m)["atm_strike"], 22400.0);

  // No qualifying row, the spot half-way between two strikes.
  Market n;
  // Without a priced pair the ATM strike is the one nearest the spot. 22550 is 50 away from both
  // 22500 and 22600, and again the lower one is taken.
  n.install(chain_fixture::chain_rows({22400, 22500, 22600}));
  n.spot(22550.0);
  n.price("nse_fo", "225001", 100.0);  // a call without its put does not qualify
  EXPECT_FALSE(kotak_atm_strike_by_parity(*n.state, *n.state->kotak_chain_state_snapshot()));
  EXPECT_EQ(snapshot(n)["atm_strike"], 22500.0);
}

TEST(ChainSnapshotTest, TimeToExpiry) {
  // Past the cut-off of the expiry day: 60 seconds.
  Market m;
  m.install(chain_fixture::chain_rows({22500}));
  // 11:00 UTC is an hour past the 10:00 UTC cut-off, so the plain difference would be negative.
  // The floor of 60 seconds keeps the time above zero.
  m.clock->set(sys_days(year(2025) / March / 27) + hours(11));
  m.spot(22500.0);
  // Only the call is priced, so there is no parity forward and the greeks use the spot itself as
  // the underlying.
  m.price("nse_fo", "225001", 5.0);
  const double t_cut = 60.0 / 31'557'600.0;
  EXPECT_EQ(snapshot(m)["rows"][0]["ce_greeks"],
            greeks(iv(5.0, 22500, 22500, t_cut, false), 22500, 22500, t_cut, false));

  // No expiry date: one day of 365.25.
  Market n;
  // The text is not a date, yet rows and chain share it, so the chain has its row and only the
  // time to expiry needs a fallback.
  n.install(chain_fixture::chain_rows({22500}, "SOMEDAY"), "SOMEDAY");
  n.spot(22500.0);
  n.price("nse_fo", "225001", 50.0);
  const double t_day = 1.0 / 365.25;
  EXPECT_EQ(snapshot(n)["rows"][0]["ce_greeks"],
            greeks(iv(50.0, 22500, 22500, t_day, false), 22500, 22500, t_day, false));
}

TEST(ChainSnapshotTest, ANonIntegerTokenShowsANullIdAndItsPrice) {
  Market m;
  auto rows = chain_fixture::chain_rows({22500});
  // Quotes are looked up by the token's text, so the price is found even though the token cannot
  // be turned into a numeric id.
  rows[0].instrument_token = "X225";
  m.install(std::move(rows));
  m.price("nse_fo", "X225", 42.5);
  const json row = snapshot(m)["rows"][0];
  EXPECT_TRUE(row["ce_id"].is_null());
  EXPECT_EQ(row["ce_price"], 42.5);
  EXPECT_EQ(row["pe_id"], 225002);
}

// The put is worth more than its strike, so no volatility fits, and it would normally borrow the
// call's. A call priced 0 has none to lend, so both legs go without greeks.
TEST(ChainSnapshotTest, ALegPricedZeroGetsNoGreeksAndLendsNone) {
  Market m;
  m.install(chain_fixture::chain_rows({22600}));
  m.spot(22500.0);
  m.price("nse_fo", "226001", 0.0);      // the OTM call, solved first
  m.price("nse_fo", "226002", 30000.0);  // a put no volatility reaches
  const json row = snapshot(m)["rows"][0];
  EXPECT_FALSE(row.contains("ce_greeks"));
  EXPECT_FALSE(row.contains("pe_greeks"));
  EXPECT_EQ(row["ce_price"], 0.0);
}

TEST(ChainSnapshotTest, TheAtmRowWithoutAPutPriceLeavesTheSpot) {
  Market m;
  m.install(chain_fixture::chain_rows({22500, 22600}));
  m.spot(22480.0);
  m.price("nse_fo", "225001", 130.0);
  // A priced pair elsewhere would move the ATM strike: keep 22600's put unpriced too.
  m.price("nse_fo", "226001", 90.0);
  const json data = snapshot(m);
  // 22500 is 20 from the spot and 22600 is 120 away, and neither strike has both legs priced, so
  // the choice falls to distance.
  EXPECT_EQ(data["atm_strike"], 22500.0);
  EXPECT_EQ(data["rows"][0]["ce_greeks"],
            greeks(iv(130.0, 22480, 22500, kYears, false), 22480, 22500, kYears, false));
}

// |C - P| is 89 at 22400, 20 at 22500 and far larger at 22600, so 22500 gives the forward. Every
// row is then priced on that one underlying, not on the recorded spot.
TEST(ChainSnapshotTest, TheParityForwardIsTheUnderlyingAndTheOtmLegLendsItsVolatility) {
  Market m;
  m.install(chain_fixture::chain_rows({22400, 22500, 22600}));
  m.spot(22490.0);
  m.price("nse_fo", "225001", 160.0);
  m.price("nse_fo", "225002", 140.0);
  // 22400: the put is out of the money (below S) and solved first; the call's price is below
  // its intrinsic value, so it takes the put's volatility.
  m.price("nse_fo", "224002", 90.0);
  m.price("nse_fo", "224001", 1.0);
  // 22600: the call is out of the money and solved first; the put reaches no volatility.
  m.price("nse_fo", "226001", 95.0);
  m.price("nse_fo", "226002", 30000.0);

  // 22500 + 160 - 140 = 22520, discounted at 6% over about 0.0471 years, is about 22456.4. It lies
  // between 22400 and 22600, which makes the 22400 put and the 22600 call the out-of-the-money
  // legs.
  const double s = std::exp(-kRate * kYears) * (22500.0 + 160.0 - 140.0);
  const json data = snapshot(m);
  EXPECT_EQ(data["atm_strike"], 22500.0);
  // The event still reports the recorded spot; the parity value is used for the greeks only.
  EXPECT_EQ(data["spot"], 22490.0);
  const json& low = data["rows"][0];
  // A borrowed volatility is first rounded to 4 decimals, while a leg's own is used unrounded. The
  // expected values have to keep that difference to match exactly.
  const double put_iv = payoff::round_to(iv(90.0, s, 22400, kYears, true), 4);
  EXPECT_EQ(low["pe_greeks"], greeks(iv(90.0, s, 22400, kYears, true), s, 22400, kYears, true));
  EXPECT_EQ(low["ce_greeks"], greeks(put_iv, s, 22400, kYears, false));
  const json& high = data["rows"][2];
  const double call_iv = payoff::round_to(iv(95.0, s, 22600, kYears, false), 4);
  EXPECT_EQ(high["ce_greeks"], greeks(iv(95.0, s, 22600, kYears, false), s, 22600, kYears, false));
  EXPECT_EQ(high["pe_greeks"], greeks(call_iv, s, 22600, kYears, true));
}

TEST(ChainSnapshotTest, FreshOptionQuotes) {
  Market m;
  std::vector<KotakInstrument> instruments = {
      chain_fixture::option("1", 22500, "CE"),  // 16 s old
      chain_fixture::option("2", 22500, "PE"),  // fresh
      chain_fixture::option("3", 22600, "CE", "27MAR2025", "nifty"),
      chain_fixture::option("4", 22600, "PE", std::nullopt),  // no expiry
      chain_fixture::option("5", 22700, "ce"),                // lower-case type
      chain_fixture::option("6", 22700, "PE", "27MAR2025", "Nifty 50"),
      chain_fixture::option("7", 22800, "PE", "27MAR2025", "BANKNIFTY"),
      chain_fixture::option("8", 22900, "PE"),  // never priced
  };
  m.price("nse_fo", "1", 10.0);
  // The clock moves only after token 1 is priced, so its quote is 16 seconds old while the others
  // have age zero.
  m.clock->set(chain_fixture::kStart + seconds(16));
  for (const char* t : {"2", "3", "4", "5", "6", "7"}) m.price("nse_fo", t, 20.0);

  using Q = KotakFreshOptionQuote;
  const auto side_call = KotakOptionSide::Call;
  const auto side_put = KotakOptionSide::Put;
  // Tokens 2, 3 and 6 remain: names match in any letter case and through the alias "Nifty 50". The
  // type "ce" must be upper case to count, and the other index, the missing expiry and the
  // unpriced row are left out.
  EXPECT_EQ(
      kotak_fresh_option_quotes(instruments, "NIFTY", "27MAR2025", *m.state),
      (std::vector<Q>{{22500, 20.0, side_put}, {22600, 20.0, side_call}, {22700, 20.0, side_put}}));
  // An absent expiry is not a wildcard: it matches only token 4, the one that has no expiry
  // itself.
  EXPECT_EQ(kotak_fresh_option_quotes(instruments, "nifty", std::nullopt, *m.state),
            (std::vector<Q>{{22600, 20.0, side_put}}));
}

}  // namespace
