/*
 * Pins three conversions, each fed by hand-built input rather than by the output of another: a
 * JSON leg read into an OrderIntent, a ValidatedOrder with its Instrument and tag turned into the
 * Fyers request body, and a batch summary turned into the reply JSON. Small helpers build one
 * valid baseline, and the table rows change only what they test, so a failing row points at one
 * rule. Written bodies are compared as exact text, which makes key order and number format part of
 * the contract.
 */
#include "fyers-backend/src/execution/intent.h"
#include "fyers-backend/src/execution/order_body.h"

#include "broker-core/src/orders/batch_outcome.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using fyers_backend::execution::fyers_batch_outcome_json;
using fyers_backend::execution::fyers_order_body;
using fyers_backend::execution::fyers_read_order_intent;
using fyers_backend::execution::OrderIntent;
using fyers_backend::execution::ValidatedOrder;

// The closing brace is left off on purpose, so callers can append more members before adding it.
constexpr const char* kMinimal =
    R"({"instrument_token":123,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
    R"("order_type":"MARKET","quantity":50)";

// The extra text has to be empty or start with a comma, and must leave valid JSON, because the
// parse result is dereferenced without a check.
nlohmann::json leg(const std::string& extra = "") {
  return *foundation::json::parse(std::string(kMinimal) + extra + "}");
}

// Has to mirror kMinimal value for value. Members not set here keep the struct's own defaults, so
// comparing with it also checks that the reader leaves absent fields at those defaults.
OrderIntent minimal_intent() {
  OrderIntent o;
  o.instrument_token = 123;
  o.exchange = "NFO";
  o.product = "NRML";
  o.transaction_type = "BUY";
  o.order_type = "MARKET";
  o.quantity = 50;
  return o;
}

TEST(FyersOrderIntent, TheMinimalLegTakesEveryDefault) {
  const auto read = fyers_read_order_intent(leg());
  ASSERT_TRUE(read.has_value()) << read.error();
  // Spelled out as literals because the whole-struct comparison below takes its defaults from
  // OrderIntent itself and would not notice if a default changed on both sides.
  EXPECT_EQ(read->price, 0.0);
  EXPECT_EQ(read->validity, "DAY");
  EXPECT_EQ(read->variety, "regular");
  EXPECT_FALSE(read->exit_position);
  EXPECT_FALSE(read->trigger_price || read->disclosed_quantity || read->market_protection_pct ||
               read->freeze_limits);
  EXPECT_EQ(*read, minimal_intent());
  // A leg may also be an array, with values in fixed positions: token, exchange, product,
  // transaction type, order type, quantity. Six elements are enough; the rest take the same
  // defaults as absent keys.
  const auto positional =
      fyers_read_order_intent(*foundation::json::parse(R"([123,"NFO","NRML","BUY","MARKET",50])"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(*positional, minimal_intent());
}

// The reader is strict about shape and lenient about meaning: wrong JSON kinds, unknown keys and
// bad lengths are refused, while a quantity of -50 or a protection of 250 reads through unchanged.
TEST(FyersOrderIntent, KindsRangesAndNullsOfEachField) {
  struct Case {
    const char* name;
    std::string text;                   // the whole leg
    std::optional<OrderIntent> expect;  // none: refused
  };
  // Starts from a new minimal intent for each row, so the final equality also proves that fields
  // the row does not name were left alone.
  auto with = [](auto change) {
    OrderIntent o = minimal_intent();
    change(o);
    return std::optional<OrderIntent>(o);
  };
  auto body = [](const std::string& extra) { return std::string(kMinimal) + extra + "}"; };
  // The token is spliced in as text, so out-of-range numbers such as -1 and 4294967296 reach the
  // parser as written instead of being converted by a C++ type first.
  auto token = [](const char* t) {
    return std::string(R"({"instrument_token":)") + t +
           R"(,"exchange":"NFO","product":"NRML","transaction_type":"BUY","order_type":"MARKET","quantity":50})";
  };
  // A quantity must be written as an integer: 50.0 and 5e1 both equal 50 yet are refused, whereas
  // an integer price of 100 is taken as 100.0. Null means absent for trigger_price but is refused
  // for price, exit_position, validity and variety. Tokens end at 4294967295, which is 2^32 - 1;
  // one more is refused rather than wrapping to 0.
  const std::vector<Case> cases = {
      {"quantity as a float",
       R"({"instrument_token":123,"exchange":"NFO","product":"NRML","transaction_type":"BUY","order_type":"MARKET","quantity":50.0})",
       std::nullopt},
      {"quantity with an exponent",
       R"({"instrument_token":123,"exchange":"NFO","product":"NRML","transaction_type":"BUY","order_type":"MARKET","quantity":5e1})",
       std::nullopt},
      {"integer price", body(R"(,"price":100)"), with([](OrderIntent& o) { o.price = 100.0; })},
      {"null price", body(R"(,"price":null)"), std::nullopt},
      {"null trigger is none", body(R"(,"trigger_price":null)"), minimal_intent()},
      {"trigger", body(R"(,"trigger_price":99.5)"),
       with([](OrderIntent& o) { o.trigger_price = 99.5; })},
      {"null exit_position", body(R"(,"exit_position":null)"), std::nullopt},
      {"null validity", body(R"(,"validity":null)"), std::nullopt},
      {"null variety", body(R"(,"variety":null)"), std::nullopt},
      {"an extra key", body(R"(,"tag":"x")"), std::nullopt},
      {"a key in another case", body(R"(,"Price":1.0)"), std::nullopt},
      {"token -1", token("-1"), std::nullopt},
      {"token 4294967295", token("4294967295"),
       with([](OrderIntent& o) { o.instrument_token = 4294967295u; })},
      {"token 4294967296", token("4294967296"), std::nullopt},
      {"freeze limit", body(R"(,"freeze_limits":{"NIFTY":1800})"), with([](OrderIntent& o) {
         // An empty object, tested two rows down, gives a present but empty map, which is not
         // equal to having no freeze limits.
         o.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 1800}};
       })},
      {"fractional freeze limit", body(R"(,"freeze_limits":{"NIFTY":1800.5})"), std::nullopt},
      {"empty freeze limits", body(R"(,"freeze_limits":{})"),
       with([](OrderIntent& o) { o.freeze_limits = std::map<std::string, std::int64_t>{}; })},
      {"freeze limits as an array", body(R"(,"freeze_limits":[])"), std::nullopt},
      {"negative quantity reads",
       R"({"instrument_token":123,"exchange":"NFO","product":"NRML","transaction_type":"BUY","order_type":"MARKET","quantity":-50})",
       with([](OrderIntent& o) { o.quantity = -50; })},
      {"protection 250 reads", body(R"(,"market_protection_pct":250)"),
       with([](OrderIntent& o) { o.market_protection_pct = 250.0; })},
      {"texts kept as given",
       R"({"instrument_token":123,"exchange":" nfo","product":"NRML","transaction_type":"buy","order_type":"MARKET","quantity":50})",
       with([](OrderIntent& o) {
         // The leading space and the lower case survive, so the reader neither trims nor folds
         // case; later code sees the caller's exact text.
         o.exchange = " nfo";
         o.transaction_type = "buy";
       })},
      {"missing quantity",
       R"({"instrument_token":123,"exchange":"NFO","product":"NRML","transaction_type":"BUY","order_type":"MARKET"})",
       std::nullopt},
      {"array of three", R"([123,"NFO","NRML"])", std::nullopt},
      {"array of six with a null", R"([123,"NFO","NRML","BUY","MARKET",null])", std::nullopt},
      {"array of fourteen",
       R"([123,"NFO","NRML","BUY","MARKET",50,0.0,null,null,"DAY","regular",null,null,true])",
       with([](OrderIntent& o) { o.exit_position = true; })},
      {"array of fifteen",
       R"([123,"NFO","NRML","BUY","MARKET",50,0.0,null,null,"DAY","regular",null,null,false,1])",
       std::nullopt},
      {"null", "null", std::nullopt},
      {"a text", R"("leg")", std::nullopt},
      {"a number", "5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = foundation::json::parse(c.text);
    // Every row must be valid JSON, so that a refusal is known to come from the intent reader and
    // not from the parser.
    ASSERT_TRUE(value.has_value());
    const auto read = fyers_read_order_intent(*value);
    if (!c.expect) {
      EXPECT_FALSE(read.has_value());
      // Leaves before the dereferences below, since a refused row has neither a read intent nor an
      // expected one.
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, *c.expect);
  }
}

// Baseline for the body tests. Its symbol has no exchange prefix while instrument() has "NSE:", so
// the expected bodies show that the symbol sent comes from the instrument. The quantity is one lot
// of 75, and 101.5 is 2030 ticks of 0.05.
ValidatedOrder limit_buy() {
  ValidatedOrder o;
  o.exchange = "NFO";
  o.tradingsymbol = "NIFTY26MAR22000CE";
  o.product = "NRML";
  o.transaction_type = "BUY";
  o.order_type = "LIMIT";
  o.validity = "DAY";
  o.variety = "regular";
  o.quantity = 75;
  o.price = 101.5;
  o.instrument_token = 123;
  o.lot_size = 75;
  o.tick_size = 0.05;
  return o;
}

fyers_backend::market::Instrument instrument() {
  fyers_backend::market::Instrument i;
  i.token = 123;
  i.symbol = "NSE:NIFTY26MAR22000CE";
  return i;
}

// The rows cover the translation tables: NRML becomes MARGIN, MIS becomes INTRADAY and CNC stays;
// LIMIT, MARKET, SL-M and SL become types 1, 2, 3 and 4; BUY is side 1 and SELL is -1. Exact text
// also separates the integer 0 of stopLoss from the 0.0 of stopPrice.
TEST(FyersOrderBody, SpeaksFyersVocabularyWithSortedKeys) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each edits the order
    // in place.
    void (*change)(ValidatedOrder&);
    const char* tag;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"LIMIT BUY NRML", [](ValidatedOrder&) {}, "zq0123456789abcdef01",
       R"({"disclosedQty":0,"limitPrice":101.5,"offlineOrder":false,"orderTag":"zq0123456789abcdef01","productType":"MARGIN","qty":75,"side":1,"stopLoss":0,"stopPrice":0.0,"symbol":"NSE:NIFTY26MAR22000CE","takeProfit":0,"type":1,"validity":"DAY"})"},
      {"SL-M SELL MIS",
       [](ValidatedOrder& o) {
         o.order_type = "SL-M";
         o.transaction_type = "SELL";
         o.product = "MIS";
         o.price = 0.0;
         // The trigger price is what goes out as stopPrice; without one, stopPrice is 0.0.
         o.trigger_price = 99.5;
       },
       "",
       R"({"disclosedQty":0,"limitPrice":0.0,"offlineOrder":false,"orderTag":"","productType":"INTRADAY","qty":75,"side":-1,"stopLoss":0,"stopPrice":99.5,"symbol":"NSE:NIFTY26MAR22000CE","takeProfit":0,"type":3,"validity":"DAY"})"},
      {"SL, disclosed, IOC",
       [](ValidatedOrder& o) {
         // The price is not touched, so the baseline 101.5 must appear as limitPrice next to the
         // stopPrice of 100.0.
         o.order_type = "SL";
         o.trigger_price = 100.0;
         o.disclosed_quantity = 25;
         o.validity = "IOC";
       },
       "",
       R"({"disclosedQty":25,"limitPrice":101.5,"offlineOrder":false,"orderTag":"","productType":"MARGIN","qty":75,"side":1,"stopLoss":0,"stopPrice":100.0,"symbol":"NSE:NIFTY26MAR22000CE","takeProfit":0,"type":4,"validity":"IOC"})"},
      {"MARKET CNC amo",
       [](ValidatedOrder& o) {
         o.order_type = "MARKET";
         o.product = "CNC";
         // The amo variety is the row's only source for offlineOrder being true; the regular
         // variety gives false.
         o.variety = "amo";
         // A MARKET order's price is passed on as limitPrice, not zeroed.
         o.price = 100.0;
       },
       "",
       R"({"disclosedQty":0,"limitPrice":100.0,"offlineOrder":true,"orderTag":"","productType":"CNC","qty":75,"side":1,"stopLoss":0,"stopPrice":0.0,"symbol":"NSE:NIFTY26MAR22000CE","takeProfit":0,"type":2,"validity":"DAY"})"},
      {"lower-case buy, unknown type, prices not finite",
       [](ValidatedOrder& o) {
         o.transaction_type = "buy";
         o.order_type = "limit";
         // JSON has no form for NaN or infinity, so both prices are written as null.
         o.price = std::numeric_limits<double>::quiet_NaN();
         o.trigger_price = std::numeric_limits<double>::infinity();
       },
       "",
       R"({"disclosedQty":0,"limitPrice":null,"offlineOrder":false,"orderTag":"","productType":"MARGIN","qty":75,"side":-1,"stopLoss":0,"stopPrice":null,"symbol":"NSE:NIFTY26MAR22000CE","takeProfit":0,"type":0,"validity":"DAY"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new baseline per row keeps one row's changes from leaking into the next.
    ValidatedOrder order = limit_buy();
    c.change(order);
    EXPECT_EQ(foundation::json::write(fyers_order_body(order, instrument(), c.tag)), c.body);
  }
}

TEST(FyersOrderBody, EveryKeyIsOneOfFyersPlaceSampleKeysButTheTag) {
  const auto sample = foundation::fs::read_file(std::string(HZ_FYERS_FIXTURES_DIR) +
                                                "/order_place_request_limit.json");
  ASSERT_TRUE(sample.has_value());
  const auto keys = foundation::json::parse(*sample);
  ASSERT_TRUE(keys.has_value());
  const nlohmann::json body = fyers_order_body(limit_buy(), instrument(), "");
  // Thirteen is the sample's twelve keys plus orderTag.
  EXPECT_EQ(body.size(), 13u);
  for (const auto& [key, value] : body.items()) {
    SCOPED_TRACE(key);
    if (key == "orderTag") continue;
    EXPECT_TRUE(keys->contains(key));
  }
  // Together with the size of 13 and the loop, this proves the two key sets equal apart from the
  // tag: twelve distinct keys, each found among exactly twelve.
  EXPECT_EQ(keys->size(), 12u);
}

// Feeds one refused and one accepted slice through the summary, to show that both kinds of slice
// keep the full set of keys, with null where there is nothing to say.
TEST(FyersBatchResult, SortedKeysAndEveryKeyOfEverySlice) {
  using broker_core::orders::failed_record;
  using broker_core::orders::MutationState;
  const auto none_accepted = broker_core::orders::summarize_order_batch(
      {failed_record(0, 0, 75, "Fyers order rejected: margin", MutationState::Refused)});
  const nlohmann::json reply = fyers_batch_outcome_json(none_accepted);
  // Compares values only, as object equality ignores the order of keys; the state Refused is
  // expected under the word "rejected".
  EXPECT_EQ(reply, nlohmann::json::parse(R"({
    "data": {"failed": 1, "succeeded": 0, "total": 1, "results": [
      {"appOrderID": null, "error": "Fyers order rejected: margin", "order_id": null,
       "quantity": 75, "requested_quantity": 75, "retry_attempts": 0, "slice_index": 0,
       "source_index": 0, "state": "rejected", "success": false, "warning": null}]},
    "error": "Fyers order rejected: margin", "message": "0 accepted, 1 failed or uncertain",
    "order_ids": [], "success": false})"));
  // Order needs its own check on the written text. The first 30 characters reach just past the
  // "results" key, enough to show it sorted after "failed".
  EXPECT_EQ(foundation::json::write(reply).substr(0, 30), R"({"data":{"failed":1,"results":)");
  const auto accepted = broker_core::orders::summarize_order_batch(
      {broker_core::orders::accepted_record(1, 2, 75, 75, 0, "26030500001")});
  const nlohmann::json ok = fyers_batch_outcome_json(accepted);
  EXPECT_EQ(ok["order_ids"], nlohmann::json::array({"26030500001"}));
  // The key must be present and hold null: operator[] on a const json does not add a missing key
  // and requires it to exist.
  EXPECT_TRUE(ok["error"].is_null());
  // Eleven is also the number of keys listed in the failed slice above, so success drops none of
  // them.
  EXPECT_EQ(ok["data"]["results"][0].size(), 11u);
  // The one broker id fills appOrderID as well as the order_ids list.
  EXPECT_EQ(ok["data"]["results"][0]["appOrderID"], "26030500001");
}

}  // namespace
