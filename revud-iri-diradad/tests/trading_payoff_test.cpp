// Position items read into rows, and GET /api/trading/payoff sent into the router of a real
// start, the positions coming from the fake Kotak.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "revud-iri-diradad/src/trading/payoff/payoff.h"
#include "revud-iri-diradad/src/trading/position_context/position_context.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace reg = revud_iri_diradad::market::registry;
namespace pc = revud_iri_diradad::trading::position_context;
namespace po = revud_iri_diradad::trading::payoff;
namespace fk = testing::fakes::kotak;
using reg::KotakInstrument;
using testing::fakes::FakeReply;

// Checks how broker position items become rows, and then how the payoff route turns such positions
// into legs and a curve. The builders here make matching contracts and items: both derive the
// symbol from the token, which is how a position finds its instrument. The row tests call the
// parser directly with a market state on a manual clock. The route tests start a backend, install
// a registry, script the positions reply and then send the request; without the registry the route
// stops before it asks for positions.
KotakInstrument contract(std::string token, std::string name, std::optional<std::string> expiry,
                         std::optional<std::string> type = "CE", double strike = 22000,
                         std::optional<std::int64_t> lot = 75) {
  KotakInstrument i;
  i.instrument_token = std::move(token);
  i.exchange_segment = "nse_fo";
  i.trading_symbol = "SYM" + i.instrument_token;
  i.instrument_name = std::move(name);
  i.option_type = std::move(type);
  i.strike_price = strike;
  i.expiry = std::move(expiry);
  i.lot_size = lot;
  i.multiplier = 1;
  return i;
}

// A Kotak position item of `token` (symbol "SYM<token>"), bought `bought` at 100.0 each.
json item(std::string token, std::int64_t bought, std::int64_t sold = 0) {
  // Quantities and amounts are text, as the parser has to read them. Sales are priced at 120.0, so
  // equal quantities bought and sold leave a net quantity of 0 but not a net amount of 0.
  return {{"actId", "YX1AB"},
          {"exSeg", "nse_fo"},
          {"trdSym", "SYM" + token},
          {"tok", token},
          {"prod", "NRML"},
          {"flBuyQty", std::to_string(bought)},
          {"flSellQty", std::to_string(sold)},
          {"cfBuyQty", "0"},
          {"cfSellQty", "0"},
          {"buyAmt", std::to_string(bought * 100) + ".00"},
          {"sellAmt", std::to_string(sold * 120) + ".00"},
          {"cfBuyAmt", "0.00"},
          {"cfSellAmt", "0.00"},
          {"lotSz", "75"},
          {"multiplier", "1"}};
}

// --- reading items

class PositionItemsTest : public ::testing::Test {
 protected:
  // The market state is built from the clock, so the clock must stay declared before it. Time
  // stands still, which lets last_updated be compared exactly.
  PositionItemsTest()
      : clock(std::make_shared<rt::ManualClock>(at("2026-03-05T04:00:00+00:00"))), market(clock) {}
  std::shared_ptr<rt::ManualClock> clock;
  revud_iri_diradad::market::broadcast::KotakMarketState market;
};

// The net amount is bought less sold, and the entry price is that divided by the net quantity:
// (1000 - 500) / 60. A short position gives -600 / -50 = 12, a positive price, and its entry
// quantity is 50 without the sign. A net quantity of 0 gives a price of 0, as there is nothing to
// divide by.
TEST_F(PositionItemsTest, QuantitiesAmountsAndEntryPrices) {
  struct Case {
    const char* name;
    json patch;
    std::int64_t net;
    double net_amount, bep, entry;
    std::int64_t entry_qty;
  };
  const Case cases[] = {
      {"bought 100 for 1000, sold 40 for 500",
       {{"flBuyQty", "100"}, {"buyAmt", "1000"}, {"flSellQty", 40}, {"sellAmt", 500.0}},
       60,
       500.0,
       500.0 / 60,
       500.0 / 60,
       60},
      {"bought 100 for 1000, sold 100 for 1200",
       {{"flBuyQty", "100"}, {"buyAmt", "1000"}, {"flSellQty", "100"}, {"sellAmt", "1200"}},
       0,
       -200.0,
       0.0,
       0.0,
       0},
      {"sold 50 for 600",
       {{"flBuyQty", "0"}, {"buyAmt", "0"}, {"flSellQty", "50"}, {"sellAmt", "600"}},
       -50,
       -600.0,
       12.0,
       12.0,
       50},
      {"carried forward adds, unreadable texts read 0",
       {{"flBuyQty", "50"},
        {"cfBuyQty", 25},
        {"buyAmt", "abc"},
        {"cfBuyAmt", "750.5"},
        {"flSellQty", "5.0"},
        {"sellAmt", "0"}},
       75,
       750.5,
       750.5 / 75,
       750.5 / 75,
       75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an item with zero quantities and amounts, so the numbers of a case come from its
    // patch alone. A patch may give them as text or as JSON numbers.
    json i = item("61304", 0);
    i.update(c.patch);
    auto row = pc::position_row_from_item(i, market);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->net_qty, c.net);
    EXPECT_DOUBLE_EQ(row->net_amount, c.net_amount);
    EXPECT_DOUBLE_EQ(row->bep, c.bep);
    EXPECT_DOUBLE_EQ(row->entry_price, c.entry);
    EXPECT_EQ(row->entry_quantity, c.entry_qty);
    EXPECT_EQ(row->exchange_instrument_id, 61304);
    EXPECT_EQ(row->last_updated, clock->now());
  }
}

// A token must be text that holds a number other than 0. A JSON number is refused here, although
// quantities may come in that form.
TEST_F(PositionItemsTest, ItemsThatCannotBeReadAreSkipped) {
  const std::pair<const char*, json> skipped[] = {
      {"no product", {{"prod", nullptr}}},
      {"empty symbol", {{"trdSym", ""}}},
      {"token 0", {{"tok", "0"}}},
      {"token of letters", {{"tok", "abc"}}},
      {"token as a number", {{"tok", 61304}}},
  };
  for (const auto& [name, patch] : skipped) {
    json i = item("61304", 75);
    i.update(patch);
    // Update writes the null into the item and does not remove the key, so the key is taken out
    // here to get an item without a product.
    if (i["prod"].is_null()) i.erase("prod");
    EXPECT_FALSE(pc::position_row_from_item(i, market)) << name;
  }
  json spaced = item("61304", 75);
  // Spaces around the token are ignored for the numeric id, while the text is kept as it came.
  spaced["tok"] = " 61304 ";
  auto row = pc::position_row_from_item(spaced, market);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->instrument_token, " 61304 ");
  EXPECT_EQ(row->exchange_instrument_id, 61304);
  json no_lot = item("61304", 75);
  // A lot of 0 becomes 1, so later steps never see a lot of nothing.
  no_lot["lotSz"] = "0";
  EXPECT_EQ(pc::position_row_from_item(no_lot, market)->market_lot, 1);
}

// The instrument is found by segment and symbol, since the tokens differ on purpose: 61304 in the
// item, 999 in the registry. Where both have a value the registry wins, so the lot is 65 and not
// the 75 of the item.
TEST_F(PositionItemsTest, ARegisteredInstrumentGivesTokenLotAndDescriptor) {
  auto c = contract("999", "NIFTY", "26MAR2026", "PE", 21900, 65);
  c.trading_symbol = "SYM61304";
  c.exchange_segment = "nse_fo";
  market.kotak_install_registry(reg::kotak_build_registry({c}));
  auto row = pc::position_row_from_item(item("61304", 65), market);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->instrument_token, "999");
  EXPECT_EQ(row->exchange_instrument_id, 999);
  EXPECT_EQ(row->market_lot, 65);
  ASSERT_TRUE(row->instrument);
  EXPECT_EQ(row->instrument->optionType, "PE");
  EXPECT_EQ(row->instrument->expiry, "26MAR2026");
  EXPECT_EQ(row->instrument->underlying, "NIFTY");
  EXPECT_EQ(row->instrument->instrumentType, "OPTIDX");
  EXPECT_DOUBLE_EQ(row->instrument->strike, 21900);
}

// Items may come as a bare array, under positionList or as one object. An element that is not an
// object is dropped and the others are kept; a plain string gives no rows.
TEST_F(PositionItemsTest, ResultShapes) {
  const json two = json::array({item("1", 75), item("2", 75)});
  EXPECT_EQ(pc::parse_position_result(market, two).size(), 2u);
  EXPECT_EQ(pc::parse_position_result(market, json{{"positionList", two}}).size(), 2u);
  EXPECT_EQ(pc::parse_position_result(market, item("1", 75)).size(), 1u);
  EXPECT_EQ(pc::parse_position_result(market, json::array({item("1", 75), json("x")})).size(), 1u);
  EXPECT_TRUE(pc::parse_position_result(market, json("none")).empty());
}

// --- the route

class PayoffRouteTest : public KotakBackendTest {
 protected:
  // Starts the backend at the first use and keeps it for the rest of the test, so a later install
  // or request meets the same state and session. The pointer does not own it.
  KotakBrokerRuntime& backend() {
    if (!backend_) {
      backend_ = &started(config());
      store_trade_session(*backend_);
    }
    return *backend_;
  }
  void install(std::vector<KotakInstrument> rows) {
    backend().state->market->kotak_install_registry(reg::kotak_build_registry(std::move(rows)));
  }
  void positions(fk::PositionsShape shape, std::vector<json> items) {
    fk::serve_positions(kotak_, fk::positions_reply(shape, items));
  }
  net::Response payoff(std::string query) {
    return call(backend(), net::Request("GET", "/api/trading/payoff" + query));
  }
  // Takes the parse result without a check, so it fits JSON replies only. The 400 replies are
  // plain text and are compared through r.body.
  static json body(const net::Response& r) { return *foundation::json::parse(r.body); }
  static std::vector<std::string> symbols(const json& b) {
    std::vector<std::string> out;
    for (const auto& l : b["legs"]) out.push_back(l["symbol"]);
    return out;
  }
  std::size_t fetched() const { return kotak_.rest_calls(fk::kPositionsPath).size(); }
  KotakBrokerRuntime* backend_ = nullptr;
};

// Contract 4 is named "Nifty 50" and must still count as NIFTY, while contract 3, BANKNIFTY, must
// not be drawn in with it.
std::vector<KotakInstrument> nifty_book() {
  return {contract("1", "NIFTY", "26MAR2026"), contract("2", "NIFTY", "30APR2026"),
          contract("3", "BANKNIFTY", "26MAR2026", "PE", 48000, 30),
          contract("4", "Nifty 50", "26MAR2026", "PE", 21900)};
}

// A good reply is scripted, so the error can come just from the missing registry, and the count
// shows that the broker was not troubled for it.
TEST_F(PayoffRouteTest, WithoutARegistryNothingIsAsked) {
  backend();
  positions(fk::PositionsShape::DataArray, {item("1", 75)});
  auto r = payoff("?underlying=NIFTY");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body(r)["error"], "payoff error: Market registry not loaded");
  EXPECT_EQ(fetched(), 0u);
}

TEST_F(PayoffRouteTest, ReplyShapesGiveTheSameLegs) {
  install(nifty_book());
  const std::vector<json> items = {item("1", 75), item("4", 75)};
  for (auto shape : {fk::PositionsShape::DataPositionList, fk::PositionsShape::DataArray,
                     fk::PositionsShape::BareArray}) {
    positions(shape, items);
    auto r = payoff("?underlying=NIFTY");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(symbols(body(r)), (std::vector<std::string>{"SYM1", "SYM4"}));
  }
  // This shape carries the first of the two items alone, hence the single leg.
  positions(fk::PositionsShape::DataSingleItem, items);
  EXPECT_EQ(symbols(body(payoff("?underlying=NIFTY"))), std::vector<std::string>{"SYM1"});

  // One item that cannot be resolved fails the whole reply, even between two good ones: a payoff
  // drawn from the rest would look complete and be wrong.
  const std::pair<FakeReply, const char*> refused[] = {
      {FakeReply::json(R"({"data":"none"})"),
       "kotak api error: Unexpected Kotak positions response"},
      {fk::positions_reply(fk::PositionsShape::DataArray,
                           {item("1", 75), json{{"exSeg", "nse_fo"}}, item("4", 75)}),
       "kotak api error: Kotak positions contained unresolved instruments"},
  };
  for (const auto& [reply, text] : refused) {
    fk::serve_positions(kotak_, reply);
    auto r = payoff("?underlying=NIFTY");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body(r)["error"], text);
  }
}

// The underlying matches in either case and is given back as the user wrote it. Without an expiry
// in the request the nearest one held is taken, and legs of other expiries or underlyings are left
// out.
TEST_F(PayoffRouteTest, TheEarliestExpiryAmongThePositionsIsDrawn) {
  install(nifty_book());
  // The April position comes first in the book; the March ones are the nearer expiry.
  positions(fk::PositionsShape::DataArray,
            {item("2", 75), item("3", 30), item("1", 75), item("4", 150)});
  auto r = payoff("?underlying=nifty");
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = body(r);
  EXPECT_EQ(b["expiry"], "26MAR2026");
  EXPECT_EQ(b["underlying"], "nifty");
  EXPECT_EQ(symbols(b), (std::vector<std::string>{"SYM1", "SYM4"}));
  EXPECT_EQ(b["legs"][1]["net_qty"], 150);
  EXPECT_EQ(b["legs"][1]["option_type"], "PE");

  // The request writes the date as 2026-04-30 and the book as 30APR2026; both forms must meet in
  // the comparison.
  auto april = body(payoff("?underlying=NIFTY&expiry=2026-04-30"));
  EXPECT_EQ(april["expiry"], "30APR2026");
  EXPECT_EQ(symbols(april), std::vector<std::string>{"SYM2"});
}

// Token 77 is not in the book. Bought 75 and sold 75 it is closed, adds nothing to the curve and
// is ignored; still open, it makes the request fail, because its strike and expiry are unknown.
TEST_F(PayoffRouteTest, PositionsMissingFromTheRegistry) {
  install(nifty_book());
  positions(fk::PositionsShape::DataArray, {item("1", 75), item("77", 75, 75)});
  auto closed = payoff("?underlying=NIFTY");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(symbols(body(closed)), std::vector<std::string>{"SYM1"});
  positions(fk::PositionsShape::DataArray, {item("1", 75), item("77", 75)});
  auto open = payoff("?underlying=NIFTY");
  EXPECT_EQ(open.status, 500);
  EXPECT_EQ(body(open)["error"], "payoff error: Position metadata missing; refresh master");
}

// Both values end up as factors or divisors of a leg, and a 0 would wipe it out, so each is raised
// to 1.
TEST_F(PayoffRouteTest, AZeroMultiplierOrLotEntersAsOne) {
  auto c = contract("1", "NIFTY", "26MAR2026", "CE", 22000, 0);
  c.multiplier = 0;
  install({c});
  positions(fk::PositionsShape::DataArray, {item("1", 75)});
  auto b = body(payoff("?underlying=NIFTY"));
  ASSERT_EQ(b["legs"].size(), 1u);
  EXPECT_EQ(b["legs"][0]["multiplier"], 1.0);
  EXPECT_EQ(b["legs"][0]["lot_size"], 1);
}

// The stock has a position and a contract but gets neither spot nor model underlying; both are
// null in the reply and not 0.
TEST_F(PayoffRouteTest, SpotAndForwardOnlyForAnIndex) {
  auto equity = contract("5", "RELIANCE", "26MAR2026", "CE", 1300, 500);
  install({equity, contract("1", "NIFTY", "26MAR2026"), contract("6", "NIFTY", "26MAR2026", "PE")});
  auto& market = *backend().state->market;
  market.kotak_record_quote("nse_cm", "Nifty 50", 22010.0);
  market.kotak_record_quote("nse_fo", "1", 120.0);
  // Token 6 is the put at the same strike and expiry. It is not held, but its quote is needed to
  // work out the forward for the call that is.
  market.kotak_record_quote("nse_fo", "6", 100.0);
  positions(fk::PositionsShape::DataArray, {item("5", 500), item("1", 75)});
  auto stock = body(payoff("?underlying=RELIANCE"));
  EXPECT_EQ(stock["spot"], nullptr);
  ASSERT_EQ(stock["legs"].size(), 1u);
  EXPECT_EQ(stock["legs"][0]["model_underlying"], nullptr);
  auto index = body(payoff("?underlying=NIFTY"));
  EXPECT_EQ(index["spot"], 22010.0);
  // The forward of the fresh 22000 pair: 22000 + 120 - 100.
  EXPECT_EQ(index["legs"][0]["model_underlying"], 22020.0);
  EXPECT_EQ(index["legs"][0]["ltp"], 120.0);
}

TEST_F(PayoffRouteTest, Steps) {
  install(nifty_book());
  positions(fk::PositionsShape::DataArray, {item("1", 75)});
  auto plain = payoff("?underlying=NIFTY");
  ASSERT_EQ(plain.status, 200);
  // Without steps there are 1000 intervals, and a curve has one point more than intervals.
  EXPECT_EQ(body(plain)["expiry_payoff"].size(), 1001u);
  // %2B is an encoded plus sign, so the text read is "+10", which gives 11 points.
  EXPECT_EQ(body(payoff("?underlying=NIFTY&steps=%2B10"))["expiry_payoff"].size(), 11u);
  // Text that cannot be read as a query is a 400 with a plain body. A number that reads well but
  // is out of range gets a 500 with a JSON error further down.
  auto abc = payoff("?underlying=NIFTY&steps=abc");
  EXPECT_EQ(abc.status, 400);
  EXPECT_EQ(abc.body, "Failed to deserialize query string: invalid digit found in string");
  auto twice = payoff("?underlying=NIFTY&expiry=a&expiry=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `expiry`");
  auto none = payoff("?expiry=x");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "Failed to deserialize query string: missing field `underlying`");
  const auto before = fetched();
  for (const char* steps : {"0", "2001"}) {
    auto r = payoff(std::string("?underlying=NIFTY&steps=") + steps);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body(r)["error"],
              "payoff error: Payoff supports at most 100 positions and 1-2000 intervals");
  }
  // The range of steps is checked after the positions have been fetched, so both refused requests
  // still reached the broker.
  EXPECT_EQ(fetched(), before + 2);
}

// Errors of the positions request keep their own status. The text for a 500 has no warning about
// an unknown outcome, as it has for orders: reading positions changes nothing and can be repeated.
TEST_F(PayoffRouteTest, ThePositionsRequestKeepsItsErrors) {
  install(nifty_book());
  const std::tuple<FakeReply, int, const char*> cases[] = {
      {fk::http_status(401), 401,
       "authentication error: Kotak rejected the current credentials or session"},
      {fk::http_status(429), 429, "Kotak API rate limit reached. Wait before retrying."},
      {fk::http_status(500), 500,
       "kotak api error: Kotak API returned HTTP 500 Internal Server Error"},
      {fk::fixture_reply("no_data_5203.json"), 404, "No Kotak records found"},
  };
  for (const auto& [reply, status, text] : cases) {
    fk::serve_positions(kotak_, reply);
    auto r = payoff("?underlying=NIFTY");
    EXPECT_EQ(r.status, status) << text;
    EXPECT_EQ(body(r)["error"], text);
  }
  // The recorded calls also show that the request carried the sid and token of the stored session.
  const auto calls = kotak_.rest_calls(fk::kPositionsPath);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].headers.get("sid"), "trade-sid-1");
  EXPECT_EQ(calls[0].headers.get("auth"), "trade-token-1");
}

TEST_F(PayoffRouteTest, ThePublishedPositionsGiveTheirOneLeg) {
  KotakInstrument tcs;
  tcs.instrument_token = "61304";
  tcs.exchange_segment = "nse_fo";
  tcs.trading_symbol = "TCS26JULFUT";
  tcs.instrument_name = "TCS";
  tcs.expiry = "28JUL2026";
  // An option type that is neither call nor put turns the contract into a future, which the leg
  // shows as "FUT".
  tcs.option_type = "XX";
  tcs.lot_size = 225;
  install({tcs});
  fk::serve_published_positions(kotak_);
  auto r = payoff("?underlying=TCS");
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = body(r);
  ASSERT_EQ(b["legs"].size(), 1u);
  const auto& l = b["legs"][0];
  EXPECT_EQ(l["symbol"], "TCS26JULFUT");
  EXPECT_EQ(l["exchange"], "nse_fo");
  EXPECT_EQ(l["product"], "NRML");
  EXPECT_EQ(l["option_type"], "FUT");
  EXPECT_EQ(l["net_qty"], 225);
  EXPECT_EQ(l["lot_size"], 225);
  EXPECT_EQ(l["avg_price"], 2112.0);
  EXPECT_EQ(b["expiry"], "28JUL2026");
  // Looks at the raw text, since the parsed body would not show in which order the keys were
  // written.
  EXPECT_TRUE(r.body.starts_with(R"({"success":true,"underlying":"TCS","expiry":"28JUL2026",)"))
      << r.body;
}

}  // namespace
