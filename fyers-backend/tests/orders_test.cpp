// Fyers orders into the common order record: both key sets, the codes, the quantities and prices,
// the account check, the instrument match; the short keys against Fyers' own key map.
#include "fyers-backend/src/normalize/orders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace {

using fyers_backend::market::Instrument;
using fyers_backend::normalize::fyers_normalize_order;
using fyers_backend::normalize::fyers_whole_quantity;
using fyers_backend::normalize::FyersCatalogScan;
using fyers_backend::normalize::FyersSymbolIndex;
using nlohmann::json;

// Varies only token, symbol and exchange. Even the NSE:SBIN-EQ record therefore carries the NIFTY
// option descriptor, which is what the expected instrument in SocketUpdate shows.
Instrument record(std::uint32_t token, std::string symbol, std::string exchange = "NFO") {
  Instrument r;
  r.token = token;
  r.segment = "NSE_FO";
  r.exchange = std::move(exchange);
  r.symbol = std::move(symbol);
  r.underlying = "NIFTY";
  r.kind = "OPT";
  r.expiry = "2026-01-27";
  r.strike = 22500.0;
  r.option = "CE";
  r.lot = 75;
  r.fy_token = "101126012743210";
  return r;
}

// Records 10 and 12 share a symbol on purpose of the first-match rule, so their order matters. The
// static keeps the records alive for as long as the index built from them.
const std::vector<Instrument>& catalog() {
  static const std::vector<Instrument> c = {record(10, "NSE:NIFTY26JAN22500CE"),
                                            record(11, "NSE:SBIN-EQ", "NSE"),
                                            record(12, "NSE:NIFTY26JAN22500CE", "BFO")};
  return c;
}

// Built once, on first use, and shared by the tests that go through normalize().
const FyersSymbolIndex& index() {
  static const FyersSymbolIndex i(catalog());
  return i;
}

// Fixes the account to XA0001, so an order that names a client must name this one to get through.
std::expected<json, std::string> normalize(const json& order) {
  return fyers_normalize_order(order, "XA0001", index());
}

// A quantity is a JSON integer or a text of digits with an optional sign. Floats are refused even
// when whole, so 10.0 and 1e1 both fail, and blanks are never trimmed. 9223372036854775807 still
// fits a signed 64-bit integer; one more is refused rather than wrapped.
TEST(FyersWholeQuantity, Kinds) {
  struct Case {
    json value;
    // Nothing here means that the value must be refused.
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {50, 50},
      {-3, -3},
      {json::parse("9223372036854775807"), INT64_MAX},
      {json::parse("9223372036854775808"), std::nullopt},
      {10.0, std::nullopt},
      {json::parse("1e1"), std::nullopt},
      {"+10", 10},
      {"-7", -7},
      {"0", 0},
      {"1 0", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"+", std::nullopt},
      {"1.0", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {json::array(), std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = fyers_whole_quantity(&c.value);
    if (c.expected) {
      // Comparing the expected object with a plain value is true only if it holds a value, so an
      // unexpected error fails here as well.
      EXPECT_EQ(r, *c.expected) << c.value.dump();
    } else {
      EXPECT_EQ(r.error(), "Invalid Fyers whole quantity") << c.value.dump();
    }
  }
  // A null pointer stands for a key that is absent and gives the same error as a JSON null.
  EXPECT_EQ(fyers_whole_quantity(nullptr).error(), "Invalid Fyers whole quantity");
}

// An update that uses the short socket keys throughout. Status 6 becomes OPEN, type 2 MARKET, side
// -1 SELL and INTRADAY MIS, while the text "0" becomes the number 0. The client_id has to equal
// the account normalize() passes.
TEST(FyersOrder, SocketUpdate) {
  const json update = {{"id", "26011900001"},
                       {"org_ord_status", 6},
                       {"ord_type", 2},
                       {"tran_side", -1},
                       {"qty", 50},
                       {"qty_filled", "0"},
                       {"product_type", "INTRADAY"},
                       {"symbol", "NSE:SBIN-EQ"},
                       {"price_limit", 0},
                       {"oms_msg", "Confirmed"},
                       {"time_oms", "19-Jan-2026 09:15:01"},
                       {"ordertag", "t1"},
                       {"validity", "DAY"},
                       {"client_id", "XA0001"}};
  const auto r = normalize(update);
  ASSERT_TRUE(r) << r.error();
  // Not everything here comes from the update: variety is written without a source key, and
  // instrument_token, exchange and instrument are taken from catalog record 11, found by its
  // symbol.
  const json expected = {{"order_id", "26011900001"},
                         {"account_id", "XA0001"},
                         {"variety", "regular"},
                         {"status", "OPEN"},
                         {"order_type", "MARKET"},
                         {"transaction_type", "SELL"},
                         {"quantity", 50},
                         {"filled_quantity", 0},
                         {"product", "MIS"},
                         {"tradingsymbol", "NSE:SBIN-EQ"},
                         {"price", 0.0},
                         {"status_message", "Confirmed"},
                         {"order_timestamp", "19-Jan-2026 09:15:01"},
                         {"tag", "t1"},
                         {"validity", "DAY"},
                         {"instrument_token", 11},
                         {"exchange", "NSE"},
                         {"instrument",
                          {{"underlying", "NIFTY"},
                           {"expiry", "2026-01-27"},
                           {"strike", 22500.0},
                           {"optionType", "CE"},
                           {"instrumentType", "OPT"}}}};
  // nlohmann compares numbers by value, so a price of 0 and one of 0.0 are equal here; this check
  // does not pin the number's type.
  EXPECT_EQ(*r, expected);
  // Keys in byte order.
  EXPECT_EQ(r->dump().substr(0, 13), R"({"account_id")");
}

// Gives both keys of a pair conflicting values, so the result shows which one was read: status 2
// against 6 must give COMPLETE, and filledQty 5 against qty_filled 9 must give 5. Presence
// decides, not content: a null stopPrice still hides price_stop 3.
TEST(FyersOrder, RestKeysWinOverSocketKeys) {
  const json order = {{"id", "1"},
                      {"status", 2},
                      {"org_ord_status", 6},
                      {"filledQty", 5},
                      {"qty_filled", 9},
                      {"limitPrice", 101.5},
                      {"price_limit", 7},
                      {"stopPrice", nullptr},
                      {"price_stop", 3},
                      {"productType", "MARGIN"},
                      {"product_type", "INTRADAY"},
                      {"type", 4},
                      {"ord_type", 1},
                      {"side", 1},
                      {"tran_side", -1},
                      {"remainingQuantity", "12"},
                      {"tradedPrice", "99.25"}};
  const auto r = normalize(order);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], "COMPLETE");
  EXPECT_EQ((*r)["filled_quantity"], 5);
  EXPECT_EQ((*r)["price"], 101.5);
  EXPECT_FALSE(r->contains("trigger_price"));  // null under the REST key writes nothing
  EXPECT_EQ((*r)["product"], "NRML");
  EXPECT_EQ((*r)["order_type"], "SL");
  EXPECT_EQ((*r)["transaction_type"], "BUY");
  // Quantities and prices sent as text come out as numbers, here "12" as 12 and, below, "99.25" as
  // 99.25.
  EXPECT_EQ((*r)["pending_quantity"], 12);
  EXPECT_EQ((*r)["average_price"], 99.25);
  EXPECT_FALSE(r->contains("instrument_token"));  // no symbol
  EXPECT_FALSE(r->contains("quantity"));
}

// Prices are lenient where quantities are strict. A value that cannot be read, including "1e999",
// which overflows a double, becomes 0.0 and the order survives; only null leaves the key out. The
// same input goes to both price fields, since both follow this rule.
TEST(FyersOrder, PricesNeverFail) {
  struct Case {
    json price;
    std::optional<double> expected;  // nothing: no "price" key
  };
  const Case cases[] = {
      {"abc", 0.0},   {"12.5", 12.5}, {nullptr, std::nullopt}, {json::object(), 0.0}, {true, 0.0},
      {"1e999", 0.0}, {-4, -4.0},     {json::array(), 0.0}};
  for (const Case& c : cases) {
    const auto r = normalize({{"id", "1"}, {"limitPrice", c.price}, {"stopPrice", c.price}});
    ASSERT_TRUE(r) << c.price.dump();
    if (c.expected) {
      EXPECT_EQ((*r)["price"], *c.expected) << c.price.dump();
      EXPECT_EQ((*r)["trigger_price"], *c.expected) << c.price.dump();
    } else {
      EXPECT_FALSE(r->contains("price"));
    }
  }
}

// Unlisted codes are treated in two ways. A status such as 0 or 9 becomes UNKNOWN and the order is
// kept, while an unlisted order type or side fails the whole order. Codes are read by the
// whole-quantity rule first, so status "5" works and 2.0 fails with the quantity error.
TEST(FyersOrder, CodesAndTheirErrors) {
  struct Case {
    json order;
    std::string key;  // the output key, or "" when an error is expected
    json expected;    // the value written, or the error text
  };
  const Case cases[] = {
      {{{"status", 1}}, "status", "CANCELLED"},
      {{{"status", 2}}, "status", "COMPLETE"},
      {{{"status", 3}}, "status", "UNKNOWN"},
      {{{"status", 4}}, "status", "TRANSIT"},
      {{{"status", 5}}, "status", "REJECTED"},
      {{{"org_ord_status", 6}}, "status", "OPEN"},
      {{{"status", 7}}, "status", "EXPIRED"},
      {{{"status", 0}}, "status", "UNKNOWN"},
      {{{"status", 9}}, "status", "UNKNOWN"},
      {{{"status", "5"}}, "status", "REJECTED"},
      {{{"status", 2.0}}, "", "Invalid Fyers whole quantity"},
      {{{"type", 1}}, "order_type", "LIMIT"},
      {{{"type", 2}}, "order_type", "MARKET"},
      {{{"ord_type", 3}}, "order_type", "SL-M"},
      {{{"type", 4}}, "order_type", "SL"},
      {{{"type", 5}}, "", "Invalid Fyers order type"},
      {{{"type", 0}}, "", "Invalid Fyers order type"},
      {{{"side", 1}}, "transaction_type", "BUY"},
      {{{"tran_side", "-1"}}, "transaction_type", "SELL"},
      {{{"side", 0}}, "", "Invalid Fyers order side"},
      {{{"side", 2}}, "", "Invalid Fyers order side"},
      {{{"qty", 10.0}}, "", "Invalid Fyers whole quantity"},
      {{{"qty", "+10"}}, "quantity", 10},
      {{{"qty", "1 0"}}, "", "Invalid Fyers whole quantity"},
      {{{"qty", ""}}, "", "Invalid Fyers whole quantity"},
      {{{"qty_remaining", true}}, "", "Invalid Fyers whole quantity"},
      {{{"qty", nullptr}}, "quantity", nullptr},  // null: not written
      {{{"productType", "CNC"}}, "product", "CNC"},
      {{{"product_type", 7}}, "product", "7"},
      {{{"orderTag", json::array({1})}}, "tag", json::array({1})},
  };
  for (const Case& c : cases) {
    // Works on a copy, so that an id can be added; without one, each case would end in the
    // missing-ID error instead of the one under test.
    json order = c.order;
    order["id"] = "1";
    const auto r = normalize(order);
    if (c.key.empty()) {
      // An unexpected success is compared as an empty text, which matches none of the expected
      // errors, so the check fails without reading an error that does not exist.
      EXPECT_EQ(r ? std::string() : r.error(), c.expected.get<std::string>()) << order.dump();
    } else if (c.expected.is_null()) {
      // An expected null means the order is accepted but the key is left out, not written as null.
      ASSERT_TRUE(r) << order.dump();
      EXPECT_FALSE(r->contains(c.key)) << order.dump();
    } else {
      ASSERT_TRUE(r) << order.dump() << r.error();
      EXPECT_EQ((*r)[c.key], c.expected) << order.dump();
    }
  }
}

// clientId is looked at before client_id, and a clientId that is present but null counts as
// another account. An order with neither key is accepted. The id may be a text or a non-negative
// integer, so 123 becomes "123", while -1 and 1.5 count as missing, as does input that is not an
// object.
TEST(FyersOrder, AccountAndId) {
  struct Case {
    json order;
    std::string expected;  // the order id, or the error
  };
  const Case cases[] = {
      {{{"id", "5"}, {"clientId", "XB9999"}, {"client_id", "XA0001"}},
       "Fyers order belongs to another account"},
      {{{"id", "5"}, {"client_id", "XB9999"}}, "Fyers order belongs to another account"},
      {{{"id", "5"}, {"clientId", nullptr}}, "Fyers order belongs to another account"},
      {{{"id", "5"}, {"clientId", "XA0001"}, {"client_id", "XB9999"}}, "5"},
      {{{"id", "5"}}, "5"},
      {{{"id", 123}}, "123"},
      {{{"id", ""}}, "Fyers order ID missing"},
      {{{"id", -1}}, "Fyers order ID missing"},
      {{{"id", 1.5}}, "Fyers order ID missing"},
      {{{"qty", 1}}, "Fyers order ID missing"},
      {json::object(), "Fyers order ID missing"},
      {json::array({1}), "Fyers order ID missing"},
      {"id", "Fyers order ID missing"},
      {nullptr, "Fyers order ID missing"},
  };
  for (const Case& c : cases) {
    const auto r = normalize(c.order);
    // Folds both outcomes into one text, so a case can expect either an id or an error in the same
    // field.
    EXPECT_EQ(r ? (*r)["order_id"].get<std::string>() : r.error(), c.expected) << c.order.dump();
  }
}

TEST(FyersOrder, InstrumentMatch) {
  // Two records with one symbol: the first wins, by index and by scan alike.
  const auto r = normalize({{"id", "1"}, {"symbol", "NSE:NIFTY26JAN22500CE"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["instrument_token"], 10);
  EXPECT_EQ((*r)["exchange"], "NFO");
  // The scan is handed the catalog itself instead of a prepared index. Both lookups must produce
  // an identical order, so a change to one's matching rule needs the same change in the other.
  const auto scanned = fyers_normalize_order({{"id", "1"}, {"symbol", "NSE:NIFTY26JAN22500CE"}},
                                             "XA0001", FyersCatalogScan(catalog()));
  EXPECT_EQ(*scanned, *r);

  // No match: the order is still returned, without the three keys; case and blanks count.
  for (const char* symbol : {"NSE:UNKNOWN-EQ", "nse:sbin-eq", " NSE:SBIN-EQ", ""}) {
    const auto miss = normalize({{"id", "1"}, {"symbol", symbol}});
    ASSERT_TRUE(miss);
    EXPECT_FALSE(miss->contains("instrument_token") || miss->contains("exchange") ||
                 miss->contains("instrument"))
        << symbol;
    // The symbol is copied as received even when no record matches it.
    EXPECT_EQ((*miss)["tradingsymbol"], symbol);
  }
  // A default-constructed index holds no records, so it acts as an empty catalog: the lookup
  // misses and the order still succeeds.
  const auto empty_catalog =
      fyers_normalize_order({{"id", "1"}, {"symbol", "NSE:SBIN-EQ"}}, "XA0001", FyersSymbolIndex());
  ASSERT_TRUE(empty_catalog);
  EXPECT_FALSE(empty_catalog->contains("instrument"));

  // A descriptor without expiry and with a strike that is not finite writes nulls.
  Instrument eq = record(20, "NSE:INFY-EQ", "NSE");
  eq.expiry.reset();
  // JSON has no infinity. The check below looks at the value itself and not at its dump, so the
  // converter must write a real null instead of a float that merely prints as null.
  eq.strike = std::numeric_limits<double>::infinity();
  const std::vector<Instrument> one = {eq};
  const auto infy = fyers_normalize_order({{"id", "1"}, {"symbol", "NSE:INFY-EQ"}}, "XA0001",
                                          FyersSymbolIndex(one));
  ASSERT_TRUE(infy);
  EXPECT_TRUE((*infy)["instrument"]["expiry"].is_null());
  EXPECT_TRUE((*infy)["instrument"]["strike"].is_null());
}

// Every short key the converter reads is one Fyers' order socket map names, and maps to the
// REST key the converter pairs it with. The map says org_ord_status where the npm client reads
// ord_status; the converter takes the map's.
TEST(FyersOrder, ShortKeysAreTheSocketMaps) {
  // The directory comes from a macro set by the build. If the file cannot be opened, the text
  // stays empty and json::parse throws, so the test fails instead of passing with nothing checked.
  std::ifstream in(std::string(HZ_FYERS_FIXTURES_DIR) + "/order_socket_key_maps.json");
  std::stringstream text;
  text << in.rdbuf();
  const json mapper = json::parse(text.str())["order_mapper"];
  // Short socket key first, REST key second. A short key the converter starts to read belongs both
  // here and in the values below, which cover the same keys.
  const std::pair<const char*, const char*> pairs[] = {
      {"qty", "qty"},
      {"qty_filled", "filledQty"},
      {"qty_remaining", "remainingQuantity"},
      {"price_limit", "limitPrice"},
      {"price_stop", "stopPrice"},
      {"price_traded", "tradedPrice"},
      {"time_oms", "orderDateTime"},
      {"symbol", "symbol"},
      {"oms_msg", "message"},
      {"ordertag", "orderTag"},
      {"validity", "orderValidity"},
      {"org_ord_status", "status"},
      {"ord_type", "type"},
      {"tran_side", "side"},
      {"product_type", "productType"},
      {"client_id", "clientId"},
      {"id", "id"},
  };
  for (const auto& [short_key, rest_key] : pairs) {
    // Has to come before the lookup: mapper is const, and operator[] on a const json object with
    // an absent key is undefined.
    ASSERT_TRUE(mapper.contains(short_key)) << short_key;
    EXPECT_EQ(mapper[short_key], rest_key) << short_key;
  }
  // And an update written with the map's keys reads like the REST record it maps to.
  json update = json::object();
  json rest = json::object();
  // The client_id must stay XA0001 and the codes must be valid ones, or both orders would be
  // refused and there would be no results to compare.
  const json values = {
      {"qty", 5},        {"qty_filled", 2},      {"qty_remaining", 3},    {"price_limit", 1.5},
      {"price_stop", 0}, {"price_traded", 1.25}, {"time_oms", "t"},       {"symbol", "NSE:SBIN-EQ"},
      {"oms_msg", "m"},  {"ordertag", "g"},      {"validity", "DAY"},     {"org_ord_status", 2},
      {"ord_type", 1},   {"tran_side", 1},       {"product_type", "CNC"}, {"client_id", "XA0001"},
      {"id", "9"}};
  for (const auto& [key, value] : values.items()) {
    update[key] = value;
    // The REST name is taken from the fixture and not from the pairs above. For example,
    // qty_filled 2 is stored as filledQty 2, so both objects carry the same values under different
    // names.
    rest[mapper[key].get<std::string>()] = value;
  }
  EXPECT_EQ(*normalize(update), *normalize(rest));
}

}  // namespace
