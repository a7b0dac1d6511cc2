// The payoff route through the router: its refusals, which positions become legs, the spot and
// its staleness, and the reply's shape with absent numbers as null.
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/trading/payoff.h"
#include "zerodha-backend/tests/trading/routes_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerodha_backend::trading {
namespace {

using namespace routes_testing;

// The sign of the quantity picks the side that is filled, at a fixed average price of 100. Both
// sides hold positive numbers: -75 gives a sell quantity of 75 and a sell value of 7500. Zero
// takes the buy branch and leaves a flat position.
KitePosition position(std::uint32_t token, std::string symbol, std::int64_t quantity) {
  KitePosition p;
  p.exchange = "NFO";
  p.tradingsymbol = std::move(symbol);
  p.product = "NRML";
  p.instrument_token = token;
  p.quantity = quantity;
  p.average_price = 100.0;
  if (quantity >= 0) {
    p.buy_quantity = quantity;
    p.buy_value = 100.0 * static_cast<double>(quantity);
  } else {
    p.sell_quantity = -quantity;
    p.sell_value = -100.0 * static_cast<double>(quantity);
  }
  return p;
}

// GoogleTest builds a new fixture for each test, so books, ticks and generations changed in one
// test do not reach the next.
struct PayoffRouteTest : ::testing::Test {
  PayoffRouteTest() { rig.ready(); }

  // Replaces the whole book but leaves its generation alone, so the route still takes it as
  // current. Positions with equal keys would overwrite each other, so tests need distinct ones.
  void hold(std::vector<KitePosition> positions) {
    std::lock_guard lk(rig.state.trading->mu);
    auto& book = rig.state.trading->value.positions;
    book.clear();
    // Reading the key from p here is sound: std::move is only a cast, and p is emptied by the
    // assignment, after the key was built.
    for (auto& p : positions) book[position_key_of_position(p)] = std::move(p);
  }
  // Only the token and last price are set. Index and option prices go through the same store and
  // differ just by token.
  void tick(std::uint32_t token, double price) {
    market::Tick t;
    t.instrument_token = token;
    t.last_price = price;
    std::lock_guard lk(rig.state.market_data->mu);
    rig.state.market_data->quotes.store_tick(t);
  }
  // The query is appended as it stands, so callers include the question mark and do their own
  // percent encoding.
  net::Response payoff(std::string query) { return rig.call("GET", "/api/trading/payoff" + query); }

  RoutesRig rig;
};

TEST_F(PayoffRouteTest, RefusalsComeBeforeAnyModelling) {
  // A missing field is refused while the query is read, with plain text; the later refusals use
  // the JSON error object.
  auto missing = payoff("?expiry=2025-12-30");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `underlying`");
  // The underlying must match exactly: lower case is refused, and so is the index's longer name,
  // which arrives as "NIFTY 50" after decoding.
  for (const char* q : {"?underlying=nifty", "?underlying=NIFTY%2050"}) {
    EXPECT_EQ(payoff(q).body,
              R"({"error":"Unsupported payoff underlying","error_type":null,"success":false})");
  }
  EXPECT_EQ(payoff("?underlying=NIFTY&expiry=30-12-2025").body,
            R"({"error":"Expected YYYY-MM-DD date","error_type":null,"success":false})");
  {
    // The inner block gives the mutex back before the request is made, as the route looks at this
    // same state.
    std::lock_guard lk(rig.state.trading->mu);
    rig.state.trading->value.book_generation += 1;  // a book of another login
  }
  auto stale = payoff("?underlying=NIFTY");
  // The query itself is fine here, so the status is 409 and not 400: refreshing the positions, not
  // changing the request, resolves it.
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(body_of(stale)["error"], "Refresh positions before calculating payoff");
}

TEST_F(PayoffRouteTest, TheNearestExpiryIsModelledWithTheIndexSpot) {
  // A long December call, a flat December put and a short January call. With no expiry in the
  // query, December is chosen as the nearest.
  hold({position(kCall, "NIFTY25DEC26000CE", 75), position(9604610, "NIFTY25DEC26000PE", 0),
        position(9700000, "NIFTY26JAN26000CE", -75)});
  // The spot comes from the index's own token; the call's tick supplies only that leg's last
  // price.
  tick(kNiftyIndex, 26010.0);
  tick(kCall, 120.0);

  auto reply = payoff("?underlying=NIFTY");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = body_of(reply);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["underlying"], "NIFTY");
  EXPECT_EQ(body["expiry"], "2025-12-30");
  EXPECT_EQ(body["spot"], 26010.0);
  for (const char* key :
       {"range", "expiry_payoff", "today_payoff", "legs", "greeks", "booked_pnl", "warnings"}) {
    EXPECT_TRUE(body.contains(key)) << key;
  }
  // Both ends of the range are points, so n intervals give n + 1 of them.
  EXPECT_EQ(body["expiry_payoff"].size(), kPayoffIntervals + 1);
  // The January leg is of another expiry; the flat put is modelled but draws no leg.
  ASSERT_EQ(body["legs"].size(), 1u);
  const auto& call = body["legs"][0];
  EXPECT_EQ(call["symbol"], "NIFTY25DEC26000CE");
  EXPECT_EQ(call["option_type"], "CE");
  EXPECT_EQ(call["lot_size"], 75);
  EXPECT_EQ(call["ltp"], 120.0);
  EXPECT_EQ(call["avg_price"], 100.0);

  // Naming the expiry overrides the nearest one, and the short leg keeps its negative sign.
  auto january = body_of(payoff("?underlying=NIFTY&expiry=2026-01-27"));
  ASSERT_EQ(january["legs"].size(), 1u);
  EXPECT_EQ(january["legs"][0]["net_qty"], -75);
}

TEST_F(PayoffRouteTest, WithoutAnIndexTickThereIsNoSpot) {
  // No tick is stored for the index or the option. The prices and greeks must then be null, since
  // a zero would read as a real price, and a warning tells the user why numbers are absent.
  hold({position(kCall, "NIFTY25DEC26000CE", 75)});
  auto body = body_of(payoff("?underlying=NIFTY"));
  EXPECT_EQ(body["spot"], nullptr);
  EXPECT_EQ(body["legs"][0]["ltp"], nullptr);
  EXPECT_EQ(body["legs"][0]["greeks"], nullptr);
  EXPECT_EQ(body["greeks"], nullptr);
  EXPECT_FALSE(body["warnings"].empty());
}

TEST_F(PayoffRouteTest, AnOpenPositionWithoutItsMasterRowIsRefusedAndAFlatOneSkipped) {
  // Token 424242 has no master row. While flat it adds no open exposure and is passed over, but
  // once open it would be missing from the curve, so the whole request is refused.
  hold({position(kCall, "NIFTY25DEC26000CE", 75), position(424242, "GONE25DEC100CE", 0)});
  EXPECT_EQ(payoff("?underlying=NIFTY").status, 200);
  hold({position(424242, "GONE25DEC100CE", 75)});
  auto reply = payoff("?underlying=NIFTY");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(body_of(reply)["error"], "Payoff position metadata missing; refresh the master");
}

TEST_F(PayoffRouteTest, MoreThanAHundredLegsAreTheModelsRefusal) {
  std::vector<app::MasterInstrument> master = small_master();
  std::vector<KitePosition> book;
  // Strikes run from 20000 to 25000 in steps of 50, which is 101 contracts, one over the limit.
  // Distinct tokens and symbols keep them from merging in the book.
  for (std::uint32_t i = 0; i < 101; ++i) {
    const std::string symbol = "NIFTY25DEC" + std::to_string(20000 + i * 50) + "CE";
    master.push_back(nifty_option(10000000 + i, symbol, "2025-12-30", 20000 + i * 50, "CE"));
    book.push_back(position(10000000 + i, symbol, 75));
  }
  // The master must list the new contracts before the request; otherwise the missing-metadata
  // refusal with 409 would come first and the limit would never be reached.
  rig.set_master(master);
  hold(book);
  auto reply = payoff("?underlying=NIFTY");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply)["error"], "Payoff supports at most 100 positions and 1-2000 intervals");
}

}  // namespace
}  // namespace zerodha_backend::trading
