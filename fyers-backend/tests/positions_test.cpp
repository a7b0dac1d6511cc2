// Fyers net positions into the common position row: the quantities, the multiplier and its
// currency rate, the profit fallbacks, the entry price, and each refusal.
#include "fyers-backend/src/normalize/positions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

namespace {

using fyers_backend::market::Instrument;
using fyers_backend::normalize::fyers_normalize_position;
using fyers_backend::normalize::FyersSymbolIndex;
using nlohmann::json;

// Holds a currency future and an equity, built once and kept for the whole run. Their multipliers
// differ, 1000 and 1, so a row can show whether its multiplier came from the catalog.
const std::vector<Instrument>& catalog() {
  static const std::vector<Instrument> c = [] {
    Instrument usd;
    usd.token = 31;
    usd.segment = "NSE_CD";
    usd.exchange = "CDS";
    usd.symbol = "NSE:USDINR26JANFUT";
    usd.underlying = "USDINR";
    usd.kind = "FUT";
    usd.expiry = "2026-01-28";
    usd.lot = 1;
    usd.multiplier = 1000.0;
    Instrument sbin;
    sbin.token = 32;
    sbin.segment = "NSE_CM";
    sbin.exchange = "NSE";
    sbin.symbol = "NSE:SBIN-EQ";
    sbin.underlying = "SBIN";
    sbin.kind = "EQ";
    sbin.lot = 1;
    sbin.multiplier = 1.0;
    return std::vector<Instrument>{usd, sbin};
  }();
  return c;
}

// Stands still at 1,768,800,000 seconds after the epoch, which is 05:20 UTC on 19 January 2026, so
// last_updated can be compared as exact text.
const foundation::runtime::ManualClock& clock() {
  static const foundation::runtime::ManualClock c(
      foundation::runtime::SystemTime(std::chrono::seconds(1'768'800'000)));
  return c;
}

// Binds the tests here to the account XA0001 and to one symbol index, built over catalog() on the
// first call and reused after it. The outcome then depends on the position's own members alone.
std::expected<json, std::string> normalize(const json& position) {
  static const FyersSymbolIndex index(catalog());
  return fyers_normalize_position(position, "XA0001", index, clock());
}

// An open SBIN position: 10 bought at 200, nothing sold.
json open_row() {
  // With avgPrice at 0 and no netAvg, the entry price has to be worked out from the amounts. Cases
  // that want another source for it set one of these.
  return {{"symbol", "NSE:SBIN-EQ"},
          {"buyQty", 10},
          {"sellQty", 0},
          {"netQty", 10},
          {"buyAvg", 200},
          {"sellAvg", 0},
          {"realized_profit", 0},
          {"unrealized_profit", 25},
          {"avgPrice", 0},
          {"productType", "INTRADAY"},
          {"clientId", "XA0001"}};
}

TEST(FyersPosition, OpenPositionRow) {
  // The exchange NSE and the token 32 come from the catalog record, not its segment NSE_CM, and
  // INTRADAY turns into MIS. The mtm is the realized 0 plus the unrealized 25.
  const auto r = normalize(open_row());
  ASSERT_TRUE(r) << r.error();
  const json expected = {{"account_id", "XA0001"},
                         {"trading_symbol", "NSE:SBIN-EQ"},
                         {"exchange_segment", "NSE"},
                         {"exchange_instrument_id", 32},
                         {"product_type", "MIS"},
                         {"market_lot", 1},
                         {"multiplier", 1.0},
                         {"buy_qty", 10},
                         {"sell_qty", 0},
                         {"net_qty", 10},
                         {"buy_avg", 200.0},
                         {"sell_avg", 0.0},
                         {"buy_amount", 2000.0},
                         {"sell_amount", 0.0},
                         {"net_amount", 2000.0},
                         {"bep", 200.0},
                         {"entry_price", 200.0},  // (0 / 1 + 2000) / 10
                         {"realized_mtm", 0.0},
                         {"unrealized_mtm", 25.0},
                         {"mtm", 25.0},
                         {"last_updated", "2026-01-19T05:20:00+00:00"},
                         {"instrument",
                          {{"underlying", "SBIN"},
                           {"expiry", nullptr},
                           {"strike", nullptr},
                           {"optionType", ""},
                           {"instrumentType", "EQ"}}}};
  // nlohmann/json compares an integer and a float by value, so this pins names and values but not
  // whether a quantity is stored as 10 or 10.0.
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(r->size(), 22U);
  EXPECT_FALSE(r->contains("instrument_token"));
}

// The entry price can come from a positive avgPrice, from netAvg, or from the realized profit and
// the amounts spread over the open quantity. A flat row with no avgPrice gets 0, while an open one
// with nothing to price it from is refused. For profit, pl less the realized part stands in for a
// missing unrealized_profit: 150 - 100 = 50, with mtm 150.
TEST(FyersPosition, Cases) {
  struct Case {
    const char* name;
    // nlohmann/json turns a list of pairs that each begin with a string into an object, so even a
    // single pair gives a named member for the loop below.
    json change;      // members set over open_row()
    std::string key;  // the row key checked, or "" for an error
    json expected;    // its value, or the error text
  };
  // Bought less sold must equal the net: 100 - 40 = 60 is refused against 50. With -10 and -20 the
  // difference does equal 10, so that row exercises the sign check. Whole numbers may come as
  // text, even "+0", yet 10.0 is refused for being a float. With crossCurrency Y the rate must be
  // a nonzero number and not text, whereas qtyMulti_com may be text. In the last row 10 * 1e308
  // overflows a double, so the amount is null, and avgPrice 5 supplies the entry price.
  const Case cases[] = {
      {"flat row, avgPrice positive",
       {{"buyQty", 50}, {"sellQty", 50}, {"netQty", 0}, {"avgPrice", 210.5}, {"sellAvg", 205}},
       "entry_price",
       210.5},
      {"flat row, no avgPrice",
       {{"buyQty", 50}, {"sellQty", 50}, {"netQty", 0}, {"avgPrice", 0}},
       "entry_price",
       0.0},
      {"flat row bep", {{"buyQty", 50}, {"sellQty", 50}, {"netQty", 0}}, "bep", 0.0},
      {"quantities as text",
       {{"buyQty", "10"}, {"sellQty", "+0"}, {"netQty", "10"}},
       "net_qty",
       10},
      {"cumulative mismatch",
       {{"buyQty", 100}, {"sellQty", 40}, {"netQty", 50}},
       "",
       "Fyers position cumulative quantities do not match net quantity"},
      {"negative buy",
       {{"buyQty", -10}, {"sellQty", -20}, {"netQty", 10}},
       "",
       "Fyers position cumulative quantities do not match net quantity"},
      {"float quantity", {{"buyQty", 10.0}}, "", "Invalid Fyers whole quantity"},
      {"missing quantity", {{"netQty", nullptr}}, "", "Invalid Fyers whole quantity"},
      {"short position",
       {{"buyQty", 0}, {"sellQty", 10}, {"netQty", -10}, {"sellAvg", 210}, {"avgPrice", 210}},
       "bep",
       210.0},
      {"crossCurrency N without a rate", {{"crossCurrency", "N"}}, "multiplier", 1.0},
      {"crossCurrency Y with a rate",
       {{"crossCurrency", "Y"}, {"rbiRefRate", 82.5}},
       "multiplier",
       82.5},
      {"crossCurrency Y, rate 0",
       {{"crossCurrency", "Y"}, {"rbiRefRate", 0}},
       "",
       "Fyers currency conversion rate missing"},
      {"crossCurrency Y, rate as text",
       {{"crossCurrency", "Y"}, {"rbiRefRate", "82.5"}},
       "",
       "Fyers currency conversion rate missing"},
      {"crossCurrency Y, no rate",
       {{"crossCurrency", "Y"}},
       "",
       "Fyers currency conversion rate missing"},
      {"qtyMulti_com abc", {{"qtyMulti_com", "abc"}}, "", "Invalid Fyers monetary multiplier"},
      {"qtyMulti_com as text", {{"qtyMulti_com", "25"}}, "multiplier", 25.0},
      {"qtyMulti_com negative", {{"qtyMulti_com", -1}}, "", "Invalid Fyers monetary multiplier"},
      {"no realized", {{"realized_profit", nullptr}}, "", "Fyers realized P&L missing"},
      {"realized as text", {{"realized_profit", "10"}}, "", "Fyers realized P&L missing"},
      {"pl fallback",
       {{"unrealized_profit", nullptr}, {"pl", 150}, {"realized_profit", 100}},
       "unrealized_mtm",
       50.0},
      {"pl fallback mtm",
       {{"unrealized_profit", nullptr}, {"pl", 150}, {"realized_profit", 100}},
       "mtm",
       150.0},
      {"no unrealized", {{"unrealized_profit", "25"}}, "", "Fyers unrealized P&L missing"},
      {"netAvg cost base", {{"netAvg", 190}}, "entry_price", 190.0},
      {"realized over multiplier",
       {{"realized_profit", 100}, {"qtyMulti_com", 2}},
       "entry_price",
       205.0},  // (100 / 2 + 2000) / 10
      {"avgPrice wins", {{"avgPrice", 199.5}}, "entry_price", 199.5},
      {"no cost basis", {{"buyAvg", 0}}, "", "Fyers open position cost basis is unavailable"},
      {"another account",
       {{"clientId", "XB0002"}},
       "",
       "Fyers position belongs to another account"},
      {"account key null",
       {{"clientId", nullptr}},
       "",
       "Fyers position belongs to another account"},
      {"unknown symbol",
       {{"symbol", "NSE:TCS-EQ"}},
       "",
       "Fyers position symbol is absent from current catalog"},
      {"product CNC", {{"productType", "CNC"}}, "product_type", "CNC"},
      {"no product", {{"productType", nullptr}}, "product_type", ""},
      {"huge amounts become null", {{"buyAvg", 1e308}, {"avgPrice", 5}}, "buy_amount", nullptr},
  };
  for (const Case& c : cases) {
    json position = open_row();
    for (const auto& [key, value] : c.change.items()) {
      // Null in a change means the member is left out of the row. clientId is the exception,
      // because a null account has to reach the converter and be refused, unlike a record with no
      // clientId at all.
      if (value.is_null() && key != "clientId") {
        position.erase(key);
      } else {
        position[key] = value;
      }
    }
    const auto r = normalize(position);
    if (c.key.empty()) {
      // A conversion that succeeds where an error is expected yields an empty string, which fails
      // the comparison under the case's name. Calling error() on a result that holds a value would
      // be undefined.
      EXPECT_EQ(r ? std::string() : r.error(), c.expected.get<std::string>()) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      // The row is const here, so operator[] cannot add a member: the key has to be one the row
      // holds.
      EXPECT_EQ((*r)[c.key], c.expected) << c.name;
    }
  }
}

// Without clientId the record is accepted, and without qtyMulti_com the multiplier falls back to
// the catalog's 1000. The price arrives as text and sellAvg is absent, both of which are allowed.
TEST(FyersPosition, CatalogMultiplierAndRecordsWithoutAccount) {
  json position = {{"symbol", "NSE:USDINR26JANFUT"},
                   {"buyQty", 2},
                   {"sellQty", 0},
                   {"netQty", 2},
                   {"buyAvg", "83.25"},
                   {"realized_profit", 0},
                   {"pl", 10}};
  const auto r = normalize(position);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["multiplier"], 1000.0);
  EXPECT_EQ((*r)["buy_avg"], 83.25);
  // With no unrealized_profit given, the value is pl less the realized profit: 10 - 0.
  EXPECT_EQ((*r)["unrealized_mtm"], 10.0);
  EXPECT_EQ((*r)["exchange_segment"], "CDS");
  EXPECT_EQ((*r)["instrument"]["expiry"], "2026-01-28");
  // Not an object: no symbol.
  EXPECT_EQ(normalize(json::array()).error(),
            "Fyers position symbol is absent from current catalog");
}

}  // namespace
