// Broker positions as the rules read them, the exit orders for a fraction, instrument tokens from
// JSON, price freshness on the manual monotonic clock, the chain lookup and the ATM row.
#include "app/src/automation/model/position.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace am = app::automation::model;
namespace au = app::automation;
using foundation::runtime::ManualMonotonicClock;
using nlohmann::json;
using namespace std::chrono_literals;

// The members without their braces and without net_qty, so that a case can append its own quantity
// and any further members. Text appended to it has to begin with a comma.
const std::string kRow =
    R"("account_id":"AB1234","exchange_instrument_id":41422,"exchange_segment":"nse_fo",)"
    R"("product_type":"NRML")";

// An empty `extra` still gives a well-formed object, one that just lacks net_qty; that is how the
// "no quantity" case is built.
std::string row(const std::string& extra) {
  return "{" + kRow + extra + "}";
}

// Parses a list of one row. A gtest ASSERT needs a void function, so a parse error is recorded
// with EXPECT and a default position is returned, which keeps the caller from reading a missing
// value.
am::Position read_one(const std::string& text) {
  auto rows = am::parse_positions("[" + text + "]");
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
  if (!rows || rows->size() != 1) return {};
  return rows->front();
}

// Reading is strict about JSON types: 75.0 is refused as a quantity or a lot although its value is
// whole, and numbers written as text are refused too. Null is accepted for market_lot and
// last_price but not for net_qty or entry_price.
TEST(AutomationPositions, ReadsAndRefusesRows) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // The array form gives the members by position: account, token, segment, symbol, product,
  // quantity. It stops after the quantity, so the members left out there must be optional.
  const std::vector<Case> cases = {
      {"whole quantity", row(R"(,"net_qty":75)"), true},
      {"quantity with a fraction part", row(R"(,"net_qty":75.0)"), false},
      {"quantity as text", row(R"(,"net_qty":"75")"), false},
      {"quantity null", row(R"(,"net_qty":null)"), false},
      {"no quantity", row(""), false},
      {"negative token", R"({"account_id":"A","exchange_instrument_id":-1,)"
                         R"("exchange_segment":"NFO","product_type":"MIS","net_qty":1})",
       false},
      {"token above 32 bits", R"({"account_id":"A","exchange_instrument_id":4294967296,)"
                              R"("exchange_segment":"NFO","product_type":"MIS","net_qty":1})",
       false},
      {"member given twice", row(R"(,"net_qty":75,"net_qty":75)"), false},
      {"unknown members skipped", row(R"(,"net_qty":75,"bep":1.5,"mtm":"x","last_updated":null)"),
       true},
      {"lot null", row(R"(,"net_qty":75,"market_lot":null)"), true},
      {"lot as float", row(R"(,"net_qty":75,"market_lot":75.0)"), false},
      {"entry price as text", row(R"(,"net_qty":75,"entry_price":"1.5")"), false},
      {"entry price null", row(R"(,"net_qty":75,"entry_price":null)"), false},
      {"last price null", row(R"(,"net_qty":75,"last_price":null)"), true},
      {"symbol as number", row(R"(,"net_qty":75,"trading_symbol":5)"), false},
      {"array form", R"(["AB1234",41422,"nse_fo","SYM","NRML",-75])", true},
  };
  for (const auto& c : cases) {
    // A good row before it: one bad row spoils the whole list.
    const auto rows = am::parse_positions("[" + row(R"(,"net_qty":1)") + "," + c.text + "]");
    EXPECT_EQ(rows.has_value(), c.readable) << c.name;
    // Both conditions are needed: after a mismatch the EXPECT above lets the loop go on, and
    // `rows` may then hold an error instead of a list.
    if (c.readable && rows) {
      EXPECT_EQ(rows->size(), 2u) << c.name;
    }
  }
}

// A row with only the required members shows the defaults; copies of it with other segments then
// show how the key is spelled.
TEST(AutomationPositions, DefaultsAndKey) {
  const auto p = read_one(row(R"(,"net_qty":75)"));
  EXPECT_EQ(p.trading_symbol, "");
  EXPECT_EQ(p.multiplier, 1.0);
  EXPECT_EQ(p.entry_price, 0.0);
  EXPECT_FALSE(p.market_lot.has_value());
  EXPECT_TRUE(p.instrument.is_null());
  // The key is segment, token, product and symbol joined by colons. nse_fo becomes NFO, and an
  // empty symbol still leaves its colon at the end.
  EXPECT_EQ(am::position_key(p), "NFO:41422:NRML:");

  struct Case {
    std::string segment;
    std::string key;
    bool derivative;
  };
  // Only the exact spellings listed as derivative are rewritten to NFO or BFO. NSE_FO and nfo
  // differ from them just by case, yet they stay as written in the key and do not count as
  // derivative.
  const std::vector<Case> cases = {
      {"nse_fo", "NFO:41422:NRML:NIFTY25DEC24000CE", true},
      {"NSEFO", "NFO:41422:NRML:NIFTY25DEC24000CE", true},
      {"bse_fo", "BFO:41422:NRML:NIFTY25DEC24000CE", true},
      {"BSEFO", "BFO:41422:NRML:NIFTY25DEC24000CE", true},
      {"NFO", "NFO:41422:NRML:NIFTY25DEC24000CE", true},
      {"BFO", "BFO:41422:NRML:NIFTY25DEC24000CE", true},
      {"NSE_FO", "NSE_FO:41422:NRML:NIFTY25DEC24000CE", false},
      {"nfo", "nfo:41422:NRML:NIFTY25DEC24000CE", false},
      {"nse_cm", "nse_cm:41422:NRML:NIFTY25DEC24000CE", false},
  };
  for (const auto& c : cases) {
    am::Position q = p;
    q.exchange_segment = c.segment;
    q.trading_symbol = "NIFTY25DEC24000CE";
    EXPECT_EQ(am::position_key(q), c.key) << c.segment;
    EXPECT_EQ(am::is_derivative_segment(c.segment), c.derivative) << c.segment;
  }
}

// A position with no symbol, prices or instrument set. The default segment is the broker's
// spelling, not NFO, so that tests can tell whether a result keeps the raw text or the rewritten
// one.
am::Position position(std::int64_t net, std::optional<std::uint32_t> lot,
                      std::string segment = "nse_fo") {
  am::Position p;
  p.account_id = "AB1234";
  p.exchange_instrument_id = 41422;
  p.exchange_segment = std::move(segment);
  p.product_type = "NRML";
  p.net_qty = net;
  p.market_lot = lot;
  return p;
}

// The quantity is worked out in whole lots: the net quantity over the lot size, times the
// fraction, rounded with halves going up, and at least one lot.
TEST(AutomationPositions, ExitOrderForFraction) {
  struct Case {
    const char* name;
    std::int64_t net;
    std::optional<std::uint32_t> lot;
    double fraction;
    std::optional<std::int64_t> quantity;  // none: no order
  };
  // For example, -225 at 75 a lot is 3 lots; half is 1.5, rounded to 2, so 150 units. One lot at a
  // quarter would round to 0 and is raised to 1, so 75. A net of -100 is not a multiple of 75 and
  // gives no order, and neither do the fractions 0.3 and 0.75.
  const std::vector<Case> cases = {
      {"4 lots short at a half", -300, 75, 0.5, 150},
      {"3 lots at a half round up", -225, 75, 0.5, 150},
      {"1 lot at a quarter is raised to a lot", -75, 75, 0.25, 75},
      {"6 lots at a quarter", -450, 75, 0.25, 150},
      {"2 lots long whole", 150, 75, 1.0, 150},
      {"not whole lots", -100, 75, 0.5, std::nullopt},
      {"no lot", -300, std::nullopt, 1.0, std::nullopt},
      {"lot 0", -300, 0u, 1.0, std::nullopt},
      {"flat", 0, 75, 1.0, std::nullopt},
      {"fraction 0.3", -300, 75, 0.3, std::nullopt},
      {"fraction 0.75", -300, 75, 0.75, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = position(c.net, c.lot);
    const auto order = am::exit_order_for_fraction(p, c.fraction);
    // ASSERT rather than EXPECT, because the lines below read the expected quantity whenever an
    // order exists.
    ASSERT_EQ(order.has_value(), c.quantity.has_value()) << c.name;
    if (!order) continue;
    EXPECT_EQ(order->quantity, *c.quantity) << c.name;
    // An exit trades against the position: a short one (net below zero) is bought back, a long one
    // is sold. The quantity itself is always positive.
    EXPECT_EQ(order->buy, c.net < 0) << c.name;
    EXPECT_TRUE(order->exit) << c.name;
    EXPECT_EQ(order->token, 41422u) << c.name;
    EXPECT_EQ(order->product, "NRML") << c.name;
    EXPECT_EQ(order->exchange, "nse_fo") << c.name;
  }
  // No lot size and a lot of 0 give nothing for any fraction.
  for (const double f : {1.0, 0.5, 0.25}) {
    EXPECT_FALSE(am::exit_order_for_fraction(position(-300, std::nullopt), f)) << f;
    EXPECT_FALSE(am::exit_order_for_fraction(position(-300, 0u), f)) << f;
  }
}

// The order keeps the segment as the position wrote it, so matching has to compare the rewritten
// forms: nse_fo, NSEFO and NFO are one exchange, while NSE_FO is not a known spelling and stays
// different.
TEST(AutomationPositions, OrderMatchesAcrossExchangeSpellings) {
  const auto order = am::exit_order_for_fraction(position(-150, 75), 1.0);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->exchange, "nse_fo");
  EXPECT_TRUE(am::position_matches_order(position(-150, 75, "NFO"), *order));
  EXPECT_TRUE(am::position_matches_order(position(-150, 75, "NSEFO"), *order));
  EXPECT_FALSE(am::position_matches_order(position(-150, 75, "NSE_FO"), *order));
  EXPECT_FALSE(am::position_matches_order(position(-150, 75, "BFO"), *order));
  auto other_product = position(-150, 75, "NFO");
  // Unlike the exchange, the product is compared exactly, including its case.
  other_product.product_type = "nrml";
  EXPECT_FALSE(am::position_matches_order(other_product, *order));
  auto other_token = position(-150, 75, "NFO");
  other_token.exchange_instrument_id = 41423;
  EXPECT_FALSE(am::position_matches_order(other_token, *order));
}

// A token is an integer, or decimal text with at most one leading plus, from 1 to 4294967295. Zero
// is refused in both forms.
TEST(AutomationTokens, FromJsonValues) {
  struct Case {
    json value;
    std::optional<std::uint32_t> token;
  };
  // nlohmann stores a parsed positive integer as unsigned but one built from an int as signed, so
  // both kinds are tried with the same number.
  const std::vector<Case> cases = {
      {json::parse("41422"), 41422u},
      {json(41422), 41422u},  // stored signed
      {json("41422"), 41422u},
      {json("+41422"), 41422u},
      {json("4294967295"), 4294967295u},
      {json(0), std::nullopt},
      {json(-5), std::nullopt},
      {json::parse("41422.0"), std::nullopt},
      {json::parse("4294967296"), std::nullopt},
      {json("4294967296"), std::nullopt},
      {json("99999999999999999999999"), std::nullopt},
      {json("41 422"), std::nullopt},
      {json("-41422"), std::nullopt},
      {json("++41422"), std::nullopt},
      {json("+"), std::nullopt},
      {json(""), std::nullopt},
      {json("0"), std::nullopt},
      {json(nullptr), std::nullopt},
      {json(true), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(am::token_from_value(c.value), c.token) << c.value.dump();
  }
}

// The limit is inclusive: a price exactly 15 s old is still fresh, and one millisecond more makes
// it stale.
TEST(AutomationPrices, FreshForFifteenSeconds) {
  ManualMonotonicClock clock;
  au::PriceState prices;
  prices.ticks[41422] = {101.5, clock.now()};
  prices.keyed_prices["NIFTY"] = {24012.0, clock.now()};
  clock.advance(15s);
  EXPECT_EQ(am::fresh_price(prices, 41422, clock), 101.5);
  EXPECT_EQ(am::quote_is_fresh(prices, "NIFTY", clock), 24012.0);
  // The quote lookup takes the name as given and does not upper-case it, unlike the chain lookup.
  EXPECT_FALSE(am::quote_is_fresh(prices, "nifty", clock));
  EXPECT_FALSE(am::fresh_price(prices, 41423, clock));
  clock.advance(1ms);
  EXPECT_FALSE(am::fresh_price(prices, 41422, clock));
  EXPECT_FALSE(am::quote_is_fresh(prices, "NIFTY", clock));
}

TEST(AutomationChains, SelectionByUpperCasedUnderlying) {
  au::PriceState prices;
  prices.stream_chains[{"NIFTY", "2025-12-30"}] = json{{"from", "stream"}};
  prices.stream_chains[{"STRASSE", "2025-12-30"}] = json{{"from", "stream"}};
  const json expiry = "2025-12-30";
  const auto* found = am::chain_for_selection(prices, "nifty", expiry);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["from"], "stream");
  // Full Unicode upper-casing: ß becomes SS.
  EXPECT_NE(am::chain_for_selection(prices, "straße", expiry), nullptr);
  // An underlying or an expiry that is not text finds nothing; the number is not turned into text
  // first.
  EXPECT_EQ(am::chain_for_selection(prices, 24000, expiry), nullptr);
  EXPECT_EQ(am::chain_for_selection(prices, "NIFTY", json(20251230)), nullptr);
  EXPECT_EQ(am::chain_for_selection(prices, "NIFTY", "2025-12-31"), nullptr);
  // The expiry is compared as given.
  prices.chains[{"NIFTY", "2025-12-30"}] = json{{"from", "fetched"}};
  // Both maps now hold this key, and the fetched chain is preferred to the streamed one.
  found = am::chain_for_selection(prices, "Nifty", expiry);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["from"], "fetched");
}

// Row i gets the call token 1000 + 2i as an integer and the put token 1001 + 2i as text, so each
// chain exercises both forms. AtmFixture::price_row computes the same numbers, so the two must
// change together.
json strike_rows(const std::vector<double>& strikes) {
  json rows = json::array();
  std::uint32_t token = 1000;
  for (const double s : strikes) {
    rows.push_back({{"strike", s}, {"ce_id", token}, {"pe_id", std::to_string(token + 1)}});
    token += 2;
  }
  return rows;
}

TEST(AutomationChains, NearestRow) {
  struct Case {
    const char* name;
    json rows;
    std::optional<double> reference;
    std::optional<std::size_t> row;
  };
  // Against 24012 the first case has gaps of 62, 12, 38 and 88, so row 1 wins. The result is an
  // index into the list as given: with bad strikes, the four skipped rows still count and the only
  // usable one is row 4.
  const std::vector<Case> cases = {
      {"nearest", strike_rows({23950, 24000, 24050, 24100}), 24012.0, 1},
      {"equal gaps: the first", strike_rows({24000, 24024}), 24012.0, 0},
      {"no reference", strike_rows({24000}), std::nullopt, std::nullopt},
      {"empty", json::array(), 24012.0, std::nullopt},
      {"not a list", json::object(), 24012.0, std::nullopt},
      {"bad strikes skipped",
       json::parse(R"([5, {"strike":"24000"}, {"strike":0}, {"strike":-24010}, {"strike":23000}])"),
       24012.0, 4},
      {"no qualifying row", json::parse(R"([{"strike":null}, {}])"), 24012.0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(am::nearest_strike_row(c.reference, c.rows), c.row) << c.name;
  }
}

// A chain of strikes 23800..24300 by 50 (row 4 is 24000) with a fresh NIFTY spot.
struct AtmFixture {
  ManualMonotonicClock clock;
  au::PriceState prices;
  json chain = {{"index", "NIFTY"},
                {"rows", strike_rows({23800, 23850, 23900, 23950, 24000, 24050, 24100, 24150,
                                      24200, 24250, 24300})}};
  AtmFixture() { prices.keyed_prices["NIFTY"] = {24012.0, clock.now()}; }
  // Gives both legs of a row a price stamped with the current manual time; row 4 writes tokens
  // 1008 and 1009.
  void price_row(std::size_t row, double ce, double pe) {
    prices.ticks[static_cast<std::uint32_t>(1000 + 2 * row)] = {ce, clock.now()};
    prices.ticks[static_cast<std::uint32_t>(1001 + 2 * row)] = {pe, clock.now()};
  }
};

// Among the rows near the spot that have both legs priced, the one with the smallest difference
// between call and put wins. A spot of 24012 centres the window on row 4.
TEST(AutomationChains, AtmRow) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::size_t, double, double>> priced;  // row, call, put
    std::optional<std::size_t> atm;
  };
  // In the first case rows 3, 4 and 5 differ by 40, 10 and 30, so row 4 is chosen. Row 0, four
  // rows below the centre, is still inside the window, while row 9, five above, is not.
  const std::vector<Case> cases = {
      {"the nearest row with the smallest gap", {{3, 120, 80}, {4, 100, 90}, {5, 80, 110}}, 4},
      {"nearest unpriced, two strikes away priced", {{6, 60, 150}}, 6},
      {"equal gaps: the earlier", {{3, 110, 100}, {5, 95, 105}}, 3},
      {"first row of the window", {{0, 100, 100}}, 0},
      {"past the window", {{9, 100, 100}}, std::nullopt},
      {"one leg only", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    AtmFixture f;
    for (const auto& [r, ce, pe] : c.priced) f.price_row(r, ce, pe);
    // The case with no priced rows stands for a single leg: only the call of row 4 gets a price,
    // and its put stays missing.
    if (c.priced.empty()) f.prices.ticks[1008] = {100, f.clock.now()};
    EXPECT_EQ(am::atm_row_index(f.prices, f.chain, f.clock), c.atm) << c.name;
  }

  AtmFixture stale;
  stale.price_row(4, 100, 100);
  stale.clock.advance(15s + 1ms);
  // The spot is stamped again after the advance, so the old leg prices are the only possible
  // reason for finding no row.
  stale.prices.keyed_prices["NIFTY"] = {24012.0, stale.clock.now()};
  EXPECT_EQ(am::atm_row_index(stale.prices, stale.chain, stale.clock), std::nullopt)
      << "stale legs";

  AtmFixture lower;
  lower.price_row(4, 100, 100);
  // The chain's index is used as the key of the spot price without upper-casing, so "nifty" finds
  // no reference price.
  lower.chain["index"] = "nifty";
  EXPECT_EQ(am::atm_row_index(lower.prices, lower.chain, lower.clock), std::nullopt)
      << "lower-case index";
  // Restoring the name with everything else unchanged shows that its case alone caused the empty
  // result.
  lower.chain["index"] = "NIFTY";
  EXPECT_EQ(am::atm_row_index(lower.prices, lower.chain, lower.clock), 4u);
}

}  // namespace
