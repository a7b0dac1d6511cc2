/*
 * Checks, in the order an order takes, how JSON leg text becomes an OrderIntent, how an intent and
 * a catalog instrument become a Dhan order body, and how slice results become the reply JSON. The
 * stages are tested apart: each starts from fixed inputs and not from the previous stage's output.
 * Most cases copy one base leg, change a single member and compare the whole result, so a side
 * effect on another member also shows. Where two routes to the same answer exist, such as two JSON
 * readers or a written body and its direct text, both are run and must agree.
 */
#include "dhan-backend/src/execution/batch_reply.h"
#include "dhan-backend/src/execution/intent.h"
#include "dhan-backend/src/execution/order_request.h"
#include "dhan-backend/tests/fixtures.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dhan_backend::execution {
namespace {

using broker_core::orders::accepted_record;
using broker_core::orders::failed_record;
using broker_core::orders::MutationState;
using broker_core::orders::summarize_order_batch;
using nlohmann::json;

// Must describe the same leg as base_intent(): the tables edit this text on one side and that
// struct on the other, then compare the two.
constexpr std::string_view kLeg =
    R"({"instrument_token":101,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
    R"("order_type":"MARKET","quantity":75})";

// Sets only the six required fields, so the remaining members keep the struct's own initial
// values. Comparing a parsed leg with it therefore also checks that the reader's defaults match
// those of the struct.
OrderIntent base_intent() {
  OrderIntent intent;
  intent.instrument_token = 101;
  intent.exchange = "NFO";
  intent.product = "NRML";
  intent.transaction_type = "BUY";
  intent.order_type = "MARKET";
  intent.quantity = 75;
  return intent;
}

// Reads `text` with both readers (the house reader's value, and the document read keeping
// repeated members) and checks that they agree.
std::expected<OrderIntent, std::string> read_leg(std::string_view text) {
  // Keeping repeated members lets a duplicate key reach the leg reader, which has its own error
  // for it. The plain reader refuses such text before any leg is read.
  const auto kept =
      foundation::json::parse_ordered(text, {.repeated = foundation::json::RepeatedMembers::Keep});
  EXPECT_TRUE(kept.has_value()) << text;
  if (!kept) return std::unexpected(std::string("unreadable test text"));
  const auto ordered = dhan_order_intent_from_json(*kept);
  const auto plain = foundation::json::parse(text);
  // The plain reader may refuse text that the keeping reader accepts, as with repeated keys, and
  // then there is nothing to compare. Otherwise the two outcomes must be equal as a whole, whether
  // each is an intent or an error text.
  if (plain) {
    EXPECT_EQ(dhan_order_intent_from_json(*plain), ordered) << text;
  }
  return ordered;
}

// The base leg with member `key` set to the JSON text `value` (nullptr: `key` removed).
std::string leg_with(std::string_view key, const char* value) {
  // The leg goes through a JSON object, so a key can occur only once in the result; legs with
  // repeated keys have to be spelled out by hand. A null pointer removes the key, while the text
  // "null" keeps it with a JSON null, and the two lead to different errors: for quantity, "missing
  // field" against "must be a non-negative integer".
  json leg = tests::parse_json(kLeg);
  if (value == nullptr) {
    leg.erase(std::string(key));
  } else {
    leg[std::string(key)] = tests::parse_json(value);
  }
  return foundation::json::write(leg);
}

// With only the required fields given, price reads as 0.0, validity as DAY and variety as regular.
// These are spelled out besides the whole comparison because base_intent() takes them from the
// struct and would follow any change made there.
TEST(DhanOrderIntent, ALegOfTheSixRequiredFieldsTakesTheDefaults) {
  const auto intent = read_leg(kLeg);
  ASSERT_TRUE(intent.has_value()) << intent.error();
  EXPECT_EQ(*intent, base_intent());
  EXPECT_EQ(intent->price, 0.0);
  EXPECT_EQ(intent->validity, "DAY");
  EXPECT_EQ(intent->variety, "regular");
  // A present but empty freeze_limits would also count as true here, so the check tells an absent
  // map from an empty one.
  EXPECT_FALSE(intent->trigger_price || intent->disclosed_quantity ||
               intent->market_protection_pct || intent->freeze_limits || intent->exit_position);
}

// Both spellings must give one and the same intent. The object lists its keys in the reverse of
// the array's order, which shows that key order has no effect, while in the array the position
// alone decides the field.
TEST(DhanOrderIntent, EveryFieldByKeyAndByPosition) {
  OrderIntent want;
  // The top of the accepted token range, so a reader that went through a signed 32-bit integer
  // would fail here.
  want.instrument_token = 4294967295U;
  want.exchange = "BFO";
  want.product = "MIS";
  want.transaction_type = "SELL";
  want.order_type = "SL";
  want.quantity = 150;
  want.price = 101.5;
  want.trigger_price = 100.0;
  want.disclosed_quantity = 75;
  want.validity = "IOC";
  want.variety = "amo";
  want.market_protection_pct = -1.0;
  // A limit of zero is a valid entry and must be kept, not dropped as if it were absent.
  want.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 1800}, {"SENSEX", 0}};
  want.exit_position = true;

  const auto by_key = read_leg(
      R"({"exit_position":true,"freeze_limits":{"NIFTY":1800,"SENSEX":0},)"
      R"("market_protection_pct":-1,"variety":"amo","validity":"IOC","disclosed_quantity":75,)"
      R"("trigger_price":100,"price":101.5,"quantity":150,"order_type":"SL",)"
      R"("transaction_type":"SELL","product":"MIS","exchange":"BFO",)"
      R"("instrument_token":4294967295})");
  ASSERT_TRUE(by_key.has_value()) << by_key.error();
  EXPECT_EQ(*by_key, want);

  // The fourteen positions in full. Whole numbers are accepted where a field holds a fraction: 100
  // reads as a trigger price of 100.0 and -1 as a protection of -1.0.
  const auto by_position =
      read_leg(R"([4294967295,"BFO","MIS","SELL","SL",150,101.5,100,75,"IOC","amo",-1,)"
               R"({"NIFTY":1800,"SENSEX":0},true])");
  ASSERT_TRUE(by_position.has_value()) << by_position.error();
  EXPECT_EQ(*by_position, want);
}

// Values at the edge of what the reader accepts, each placed in an otherwise plain leg.
TEST(DhanOrderIntent, ObjectValuesThatRead) {
  struct Case {
    const char* key;
    const char* value;
    void (*expect)(OrderIntent&);  // what the value changes in the base leg
  };
  // Null in the first four fields means the same as leaving the key out, hence the empty lambdas.
  // That is distinct from a given zero or an empty object: trigger_price 0 must be stored as 0.0,
  // and freeze_limits {} as a map with no entries. Numbers may use an exponent where a fraction is
  // allowed, so -2.5e1 reads as -25.0.
  const Case cases[] = {
      {"trigger_price", "null", [](OrderIntent&) {}},
      {"disclosed_quantity", "null", [](OrderIntent&) {}},
      {"market_protection_pct", "null", [](OrderIntent&) {}},
      {"freeze_limits", "null", [](OrderIntent&) {}},
      {"trigger_price", "0", [](OrderIntent& i) { i.trigger_price = 0.0; }},
      {"price", "100", [](OrderIntent& i) { i.price = 100.0; }},
      {"price", "-2.5e1", [](OrderIntent& i) { i.price = -25.0; }},
      {"market_protection_pct", "2", [](OrderIntent& i) { i.market_protection_pct = 2.0; }},
      {"disclosed_quantity", "0", [](OrderIntent& i) { i.disclosed_quantity = 0; }},
      {"freeze_limits", "{}", [](OrderIntent& i) { i.freeze_limits.emplace(); }},
      {"exit_position", "false", [](OrderIntent&) {}},
      {"validity", R"("")", [](OrderIntent& i) { i.validity.clear(); }},
      // Reading applies no order rules.
      {"quantity", "0", [](OrderIntent& i) { i.quantity = 0; }},
      {"quantity", "9223372036854775807",
       [](OrderIntent& i) { i.quantity = std::numeric_limits<std::int64_t>::max(); }},
      {"product", R"("XYZ")", [](OrderIntent& i) { i.product = "XYZ"; }},
      {"variety", R"("AMO")", [](OrderIntent& i) { i.variety = "AMO"; }},
      {"instrument_token", "0", [](OrderIntent& i) { i.instrument_token = 0; }},
  };
  for (const Case& c : cases) {
    const std::string text = leg_with(c.key, c.value);
    // A fresh base leg for each row, so changes made for one case can't leak into the next.
    OrderIntent want = base_intent();
    c.expect(want);
    const auto intent = read_leg(text);
    ASSERT_TRUE(intent.has_value()) << text << ": " << intent.error();
    EXPECT_EQ(*intent, want) << text;
  }
}

// Each row spoils one member of a leg that would otherwise read, so the error can only come from
// that member. The texts are compared in full, which makes their wording part of what callers can
// rely on.
TEST(DhanOrderIntent, ObjectRefusals) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: the key is left out
    const char* error;
  };
  // The bounds are checked from both sides: -1 and 4294967296 are refused, while 0 and 4294967295
  // read in the tests above. A number written with a fraction, such as 101.0, is refused even
  // though its value is whole.
  constexpr const char* kToken = "`instrument_token` must be an integer from 0 to 4294967295";
  // The upper limit is that of a signed 64-bit integer: 9223372036854775807 reads, and
  // 9223372036854775808 is refused instead of wrapping to a negative quantity. Exponent form is
  // refused too, so 1e2 does not count as 100.
  constexpr const char* kQuantity = "`quantity` must be a non-negative integer";
  // One message serves both a value that is not an object and a bad entry inside it; the entry's
  // own name is not reported.
  constexpr const char* kFreeze = "`freeze_limits` must be an object of non-negative integers";
  // Keys match by exact case: `Quantity` is unknown even though the leg also holds a valid
  // `quantity`. Null is refused in the required fields and also in price, validity, variety and
  // exit_position, which may be left out but not nulled.
  const Case cases[] = {
      {"client_id", R"("1000000001")", "unknown field `client_id`"},
      {"tag", R"("x")", "unknown field `tag`"},
      {"Quantity", "75", "unknown field `Quantity`"},
      {"instrument_token", nullptr, "missing field `instrument_token`"},
      {"exchange", nullptr, "missing field `exchange`"},
      {"product", nullptr, "missing field `product`"},
      {"transaction_type", nullptr, "missing field `transaction_type`"},
      {"order_type", nullptr, "missing field `order_type`"},
      {"quantity", nullptr, "missing field `quantity`"},
      {"instrument_token", "-1", kToken},
      {"instrument_token", "4294967296", kToken},
      {"instrument_token", "101.0", kToken},
      {"instrument_token", R"("101")", kToken},
      {"instrument_token", "null", kToken},
      {"quantity", "75.0", kQuantity},
      {"quantity", "-75", kQuantity},
      {"quantity", R"("75")", kQuantity},
      {"quantity", "null", kQuantity},
      {"quantity", "true", kQuantity},
      {"quantity", "9223372036854775808", kQuantity},
      {"quantity", "1e2", kQuantity},
      {"exchange", "null", "`exchange` must be a string"},
      {"product", "1", "`product` must be a string"},
      {"transaction_type", "false", "`transaction_type` must be a string"},
      {"order_type", "[]", "`order_type` must be a string"},
      {"validity", "null", "`validity` must be a string"},
      {"variety", "{}", "`variety` must be a string"},
      {"price", "null", "`price` must be a number"},
      {"price", R"("100.5")", "`price` must be a number"},
      {"trigger_price", R"("1")", "`trigger_price` must be a number"},
      {"market_protection_pct", "true", "`market_protection_pct` must be a number"},
      {"disclosed_quantity", "-1", "`disclosed_quantity` must be a non-negative integer"},
      {"disclosed_quantity", "7.5", "`disclosed_quantity` must be a non-negative integer"},
      {"freeze_limits", "[1800]", kFreeze},
      {"freeze_limits", "1800", kFreeze},
      {"freeze_limits", R"({"NIFTY":-1})", kFreeze},
      {"freeze_limits", R"({"NIFTY":1800.0})", kFreeze},
      {"freeze_limits", R"({"NIFTY":null})", kFreeze},
      {"freeze_limits", R"({"NIFTY":"1800"})", kFreeze},
      {"exit_position", "null", "`exit_position` must be true or false"},
      {"exit_position", "0", "`exit_position` must be true or false"},
      {"exit_position", R"("true")", "`exit_position` must be true or false"},
  };
  for (const Case& c : cases) {
    const std::string text = leg_with(c.key, c.value);
    const auto intent = read_leg(text);
    // Has to stop the test on failure, since calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(intent.has_value()) << text;
    EXPECT_EQ(intent.error(), c.error) << text;
  }
}

TEST(DhanOrderIntent, AKeyGivenTwiceIsRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The quantity row repeats the same value, 75 and 75, to show that a duplicate is refused even
  // when nothing conflicts. The last row puts the repeat inside freeze_limits, where the message
  // names both the field and the inner key.
  const Case cases[] = {
      {R"({"instrument_token":101,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
       R"("order_type":"MARKET","quantity":75,"quantity":75})",
       "duplicate field `quantity`"},
      {R"({"instrument_token":101,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
       R"("order_type":"MARKET","price":1.0,"price":2.0,"quantity":75})",
       "duplicate field `price`"},
      {R"({"instrument_token":101,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
       R"("order_type":"MARKET","quantity":75,"freeze_limits":{"NIFTY":900,"NIFTY":1800}})",
       "`freeze_limits` names `NIFTY` twice"},
  };
  for (const Case& c : cases) {
    // The house reader refuses the text outright; a document that kept both members reaches
    // the leg reader.
    EXPECT_FALSE(foundation::json::parse(c.text).has_value()) << c.text;
    const auto intent = read_leg(c.text);
    ASSERT_FALSE(intent.has_value()) << c.text;
    EXPECT_EQ(intent.error(), c.error) << c.text;
  }
}

// Arrays have no keys, so the length and the position carry all the meaning. Six values cover the
// required fields, up to eight optional ones may follow, and trailing positions left out take
// their defaults.
TEST(DhanOrderIntent, ArraysByPosition) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads as the base leg with `expect` applied
    // The default does nothing, which lets rows that expect an error or the plain base leg leave
    // this member out.
    void (*expect)(OrderIntent&) = [](OrderIntent&) {};
  };
  // To reach a later position the earlier ones need placeholders: validity is the tenth value, so
  // the IOC row fills price with 0 and the next two with null. Null works only where the object
  // form allows it, so a null price, validity or exit_position is refused here as well. The
  // lengths 5 and 15 sit just outside the allowed range.
  const Case cases[] = {
      {R"([101,"NFO","NRML","BUY","MARKET",75])", nullptr},
      {R"([101,"NFO","NRML","BUY","MARKET",75,0.0,null,null,"DAY","regular",null,null,false])",
       nullptr},
      {R"([101,"NFO","NRML","BUY","MARKET",75,99])", nullptr,
       [](OrderIntent& i) { i.price = 99.0; }},
      {R"([101,"NFO","NRML","BUY","MARKET",75,0,5])", nullptr,
       [](OrderIntent& i) { i.trigger_price = 5.0; }},
      {R"([101,"NFO","NRML","BUY","MARKET",75,0,null,null,"IOC"])", nullptr,
       [](OrderIntent& i) { i.validity = "IOC"; }},
      {R"([101,"NFO","NRML","BUY","MARKET"])", "an order leg array holds 6 to 14 values, not 5"},
      {"[]", "an order leg array holds 6 to 14 values, not 0"},
      {R"([101,"NFO","NRML","BUY","MARKET",75,0.0,null,null,"DAY","regular",null,null,false,0])",
       "an order leg array holds 6 to 14 values, not 15"},
      {R"(["101","NFO","NRML","BUY","MARKET",75])",
       "`instrument_token` must be an integer from 0 to 4294967295"},
      {R"([101,"NFO","NRML","BUY","MARKET",75.0])", "`quantity` must be a non-negative integer"},
      {R"([101,"NFO","NRML","BUY","MARKET",75,null])", "`price` must be a number"},
      {R"([101,"NFO","NRML","BUY","MARKET",75,0,null,null,null])", "`validity` must be a string"},
      {R"([101,"NFO","NRML","BUY",null,75])", "`order_type` must be a string"},
      {R"([101,"NFO","NRML","BUY","MARKET",75,0,null,null,"DAY","regular",null,null,null])",
       "`exit_position` must be true or false"},
      {"101", "an order leg must be a JSON object or array"},
      {R"("leg")", "an order leg must be a JSON object or array"},
      {"null", "an order leg must be a JSON object or array"},
      {"true", "an order leg must be a JSON object or array"},
  };
  for (const Case& c : cases) {
    const auto intent = read_leg(c.text);
    // Refused rows end here, because there is no intent to compare and reading one from an error
    // result would be undefined.
    if (c.error != nullptr) {
      ASSERT_FALSE(intent.has_value()) << c.text;
      EXPECT_EQ(intent.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(intent.has_value()) << c.text << ": " << intent.error();
    OrderIntent want = base_intent();
    c.expect(want);
    EXPECT_EQ(*intent, want) << c.text;
  }
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Replaces the sample's security, 35000, so that an expected "1333" in a body shows that the id
// came from the instrument passed in.
catalog::Instrument instrument_1333() {
  catalog::Instrument instrument = tests::sample_option();
  instrument.security = 1333;
  return instrument;
}

// Compares the written text and not the JSON value, so key order and number form count: price and
// triggerPrice appear as 0.0, disclosedQuantity as 0. The slice sets neither a trigger price nor a
// disclosed quantity, and both keys are still written, as zeros.
TEST(DhanOrderRequest, TheThirteenKeysInAscendingOrder) {
  OrderIntent slice = base_intent();
  slice.order_type = "SL-M";
  slice.variety = "amo";
  slice.quantity = 1800;
  const json body = dhan_build_order_request(slice, instrument_1333(), "1000000003",
                                             "kq0123456789abcd4ef0123456789a");
  EXPECT_EQ(foundation::json::write(body),
            R"({"afterMarketOrder":true,"correlationId":"kq0123456789abcd4ef0123456789a",)"
            R"("dhanClientId":"1000000003","disclosedQuantity":0,"exchangeSegment":"NSE_FNO",)"
            R"("orderType":"STOP_LOSS_MARKET","price":0.0,"productType":"MARGIN",)"
            R"("quantity":1800,"securityId":"1333","transactionType":"BUY","triggerPrice":0.0,)"
            R"("validity":"DAY"})");
}

TEST(DhanOrderRequest, MappingsAndValues) {
  struct Case {
    void (*change)(OrderIntent&);
    const char* key;
    const char* want;  // the key's value as JSON text
  };
  // Words without a mapping pass through unchanged, as "nrml" does, and only the exact text "amo"
  // sets afterMarketOrder, so "AMO" gives false. Infinite and NaN prices become null, since JSON
  // has no number for them.
  const Case cases[] = {
      {[](OrderIntent& i) { i.product = "NRML"; }, "productType", R"("MARGIN")"},
      {[](OrderIntent& i) { i.product = "MIS"; }, "productType", R"("INTRADAY")"},
      {[](OrderIntent& i) { i.product = "CNC"; }, "productType", R"("CNC")"},
      {[](OrderIntent& i) { i.product = "nrml"; }, "productType", R"("nrml")"},
      {[](OrderIntent& i) { i.order_type = "SL-M"; }, "orderType", R"("STOP_LOSS_MARKET")"},
      {[](OrderIntent& i) { i.order_type = "SL"; }, "orderType", R"("STOP_LOSS")"},
      {[](OrderIntent& i) { i.order_type = "LIMIT"; }, "orderType", R"("LIMIT")"},
      {[](OrderIntent& i) { i.order_type = "MARKET"; }, "orderType", R"("MARKET")"},
      {[](OrderIntent& i) { i.variety = "regular"; }, "afterMarketOrder", "false"},
      {[](OrderIntent& i) { i.variety = "amo"; }, "afterMarketOrder", "true"},
      {[](OrderIntent& i) { i.variety = "AMO"; }, "afterMarketOrder", "false"},
      {[](OrderIntent& i) { i.validity = "IOC"; }, "validity", R"("IOC")"},
      {[](OrderIntent& i) { i.transaction_type = "SELL"; }, "transactionType", R"("SELL")"},
      {[](OrderIntent& i) { i.disclosed_quantity = 375; }, "disclosedQuantity", "375"},
      {[](OrderIntent& i) { i.trigger_price = 99.5; }, "triggerPrice", "99.5"},
      {[](OrderIntent& i) { i.trigger_price = kInf; }, "triggerPrice", "null"},
      {[](OrderIntent& i) { i.price = 102.1; }, "price", "102.1"},
      {[](OrderIntent& i) { i.price = kNan; }, "price", "null"},
      {[](OrderIntent& i) { i.price = -kInf; }, "price", "null"},
      {[](OrderIntent& i) { i.quantity = 375; }, "quantity", "375"},
  };
  for (const Case& c : cases) {
    OrderIntent slice = base_intent();
    c.change(slice);
    const json body = dhan_build_order_request(slice, instrument_1333(), "77", "");
    // No change to the slice may add or drop a key; a value that can't be expressed becomes null
    // and its key stays.
    ASSERT_EQ(body.size(), 13U) << c.key;
    ASSERT_TRUE(body.contains(c.key)) << c.key;
    EXPECT_EQ(foundation::json::write(body.at(c.key)), c.want) << c.key;
    // The direct text is checked for every mapping as well, so a rule changed in only one of the
    // two builders fails here.
    EXPECT_EQ(
        dhan_order_request_text(dhan_order_request_members(slice, instrument_1333(), "77", "")),
        foundation::json::write(body))
        << c.key;
  }
}

// The same order data goes down two routes, straight to text and through a JSON value that is then
// written, and the bytes must match. The inputs are picked for places where two writers tend to
// differ: escapes, non-ASCII text, number formatting and empty strings.
TEST(DhanOrderRequest, TheTextIsTheWrittenBody) {
  struct Case {
    const char* name;
    void (*change)(OrderIntent&, catalog::Instrument&);
    std::string client_id;
  };
  const Case cases[] = {
      {"plain", [](OrderIntent&, catalog::Instrument&) {}, "1000000003"},
      {"escapes",
       [](OrderIntent& i, catalog::Instrument&) {
         // Holds a quote, a backslash, a newline and a control character with no short escape, so
         // each kind of JSON escaping is used.
         i.validity = "D\"A\\Y\n\x01";
         i.transaction_type = "B\tUY";
       },
       "7\"7"},
      {"non-ASCII", [](OrderIntent& i, catalog::Instrument&) { i.product = "N\u20acML"; }, "77"},
      {"negative and huge numbers",
       [](OrderIntent& i, catalog::Instrument& instrument) {
         // The builders apply no order rules, so a negative quantity is written as it stands. The
         // two integer extremes show that neither route passes these values through a narrower
         // type or a double.
         i.quantity = std::numeric_limits<std::int64_t>::min();
         i.disclosed_quantity = std::numeric_limits<std::int64_t>::max();
         // Negative zero equals 0.0 in a comparison but can be written with its sign, so only a
         // comparison of the text notices a difference.
         i.price = -0.0;
         i.trigger_price = 1e300;
         instrument.security = 268435455;
       },
       "77"},
      {"tiny and long fractions",
       [](OrderIntent& i, catalog::Instrument&) {
         // Needs 17 significant digits to be told apart from 102.1, so a writer that rounds to
         // fewer would change the price.
         i.price = 102.10000000000001;
         i.trigger_price = 5e-7;
       },
       "77"},
      {"empty texts",
       [](OrderIntent& i, catalog::Instrument& instrument) {
         // Empty strings must still be written as values under their keys; together with the empty
         // client id this covers a body with several blank texts.
         i.order_type.clear();
         i.validity.clear();
         instrument.segment.clear();
       },
       ""},
  };
  for (const Case& c : cases) {
    OrderIntent slice = base_intent();
    catalog::Instrument instrument = instrument_1333();
    c.change(slice, instrument);
    const std::string tag = "kq0123456789abcd4ef0123456789a";
    EXPECT_EQ(
        dhan_order_request_text(dhan_order_request_members(slice, instrument, c.client_id, tag)),
        foundation::json::write(dhan_build_order_request(slice, instrument, c.client_id, tag)))
        << c.name;
  }
  // A text the writer would alter gives no text: the body cannot be journalled as built.
  const std::string bad = "D\xff";
  // Returns true when the members give no text at all. Each call below spoils one string and
  // leaves the others valid, so each string is shown to be checked by itself.
  const auto invalid = [&](void (*change)(OrderIntent&, catalog::Instrument&),
                           std::string client_id, std::string tag) {
    OrderIntent slice = base_intent();
    catalog::Instrument instrument = instrument_1333();
    change(slice, instrument);
    return !dhan_order_request_text(dhan_order_request_members(slice, instrument, client_id, tag))
                .has_value();
  };
  // Leaves the slice and instrument alone, for the two cases where the client id or the tag is the
  // bad string.
  const auto same = [](OrderIntent&, catalog::Instrument&) {};
  EXPECT_TRUE(invalid(same, bad, "kq1"));
  EXPECT_TRUE(invalid(same, "77", bad));
  EXPECT_TRUE(
      invalid([](OrderIntent& i, catalog::Instrument&) { i.validity = "D\xff"; }, "77", ""));
  // A lead byte with nothing after it, so the sequence is cut short at the end of the string.
  EXPECT_TRUE(invalid([](OrderIntent& i, catalog::Instrument&) { i.product = "\xc3"; }, "77", ""));
  // These three bytes encode a surrogate code point, which UTF-8 forbids although the byte pattern
  // looks regular.
  EXPECT_TRUE(invalid([](OrderIntent& i, catalog::Instrument&) { i.order_type = "\xed\xa0\x80"; },
                      "77", ""));
  // An overlong form of the slash character: a decoder that skips the shortest-form rule would
  // accept it.
  EXPECT_TRUE(invalid([](OrderIntent& i, catalog::Instrument&) { i.transaction_type = "\xc0\xaf"; },
                      "77", ""));
  // A continuation byte without a lead byte. The segment comes from the instrument and not from
  // the slice, so catalog text is checked as well.
  EXPECT_TRUE(
      invalid([](OrderIntent&, catalog::Instrument& instrument) { instrument.segment = "\x80"; },
              "77", ""));
}

// The slice's exchange and token are made to disagree with the instrument on purpose. The body
// must follow the instrument, giving 35000 and NSE_FNO, so a caller has to pass the instrument
// that belongs to the leg; the builder does not report a mismatch.
TEST(DhanOrderRequest, TheInstrumentStandsForTheLegsExchangeAndToken) {
  OrderIntent slice = base_intent();
  slice.exchange = "BSE";
  slice.instrument_token = 999;
  catalog::Instrument instrument = tests::sample_option();
  const json body = dhan_build_order_request(slice, instrument, "77", "kq1");
  EXPECT_EQ(body.at("securityId"), "35000");
  EXPECT_EQ(body.at("exchangeSegment"), "NSE_FNO");
  EXPECT_EQ(body.at("correlationId"), "kq1");
  EXPECT_EQ(body.at("dhanClientId"), "77");
  EXPECT_FALSE(body.contains("exchange") || body.contains("instrument_token"));

  instrument.security = 268435455;  // the largest Dhan security id
  // The security is a number in the catalog but a string in the body, and its largest value must
  // come out with all its digits.
  EXPECT_EQ(dhan_build_order_request(slice, instrument, "77", "").at("securityId"), "268435455");
}

// Fixes how single slice results add up to the reply: the counts, the list of accepted order ids,
// the message and the overall success and error.
TEST(DhanBatchReply, CountsMessageAndResults) {
  struct Case {
    const char* name;
    std::vector<SliceResult> results;
    const char* want;
  };
  const std::string rejected =
      "Earlier order leg failed, is uncertain, or has not filled; "
      "dependent order was not sent";
  // Overall success needs one accepted slice, or no slices at all: one accepted and one rejected
  // gives true, a single unknown outcome gives false, and an empty batch gives true. Unknown
  // outcomes count as failed, and a failed slice's error is repeated at the top level even when
  // success is true. Results keep the order they were given in, so source_index 1 stays ahead of 0
  // in the second case.
  const Case cases[] = {
      {"one leg in three slices",
       {accepted_record(0, 0, 1800, 1800, 0, "11"), accepted_record(0, 1, 1800, 1800, 0, "12"),
        accepted_record(0, 2, 375, 375, 0, "13")},
       R"({"success":true,"data":{"total":3,"succeeded":3,"failed":0,"results":[)"
       R"({"source_index":0,"slice_index":0,"quantity":1800,"requested_quantity":1800,)"
       R"("retry_attempts":0,"warning":null,"success":true,"state":"accepted",)"
       R"("order_id":"11","appOrderID":"11","error":null},)"
       R"({"source_index":0,"slice_index":1,"quantity":1800,"requested_quantity":1800,)"
       R"("retry_attempts":0,"warning":null,"success":true,"state":"accepted",)"
       R"("order_id":"12","appOrderID":"12","error":null},)"
       R"({"source_index":0,"slice_index":2,"quantity":375,"requested_quantity":375,)"
       R"("retry_attempts":0,"warning":null,"success":true,"state":"accepted",)"
       R"("order_id":"13","appOrderID":"13","error":null}]},)"
       R"("order_ids":["11","12","13"],"message":"3 accepted, 0 failed or uncertain",)"
       R"("error":null})"},
      {"one accepted, one rejected",
       {accepted_record(1, 0, 75, 75, 0, "21"),
        failed_record(0, 0, 75, rejected, MutationState::Refused)},
       R"({"success":true,"data":{"total":2,"succeeded":1,"failed":1,"results":[)"
       R"({"source_index":1,"slice_index":0,"quantity":75,"requested_quantity":75,)"
       R"("retry_attempts":0,"warning":null,"success":true,"state":"accepted",)"
       R"("order_id":"21","appOrderID":"21","error":null},)"
       R"({"source_index":0,"slice_index":0,"quantity":75,"requested_quantity":75,)"
       R"("retry_attempts":0,"warning":null,"success":false,"state":"rejected",)"
       R"("order_id":null,"appOrderID":null,"error":"Earlier order leg failed, is uncertain, )"
       R"(or has not filled; dependent order was not sent"}]},)"
       R"("order_ids":["21"],"message":"1 accepted, 1 failed or uncertain",)"
       R"("error":"Earlier order leg failed, is uncertain, or has not filled; dependent order )"
       R"(was not sent"})"},
      {"nothing accepted",
       {failed_record(0, 0, 75,
                      "Dhan order outcome unknown (kq1). Reconcile the order book "
                      "before retrying.",
                      MutationState::Unknown)},
       R"({"success":false,"data":{"total":1,"succeeded":0,"failed":1,"results":[)"
       R"({"source_index":0,"slice_index":0,"quantity":75,"requested_quantity":75,)"
       R"("retry_attempts":0,"warning":null,"success":false,"state":"unknown",)"
       R"("order_id":null,"appOrderID":null,"error":"Dhan order outcome unknown (kq1). )"
       R"(Reconcile the order book before retrying."}]},)"
       R"("order_ids":[],"message":"0 accepted, 1 failed or uncertain",)"
       R"("error":"Dhan order outcome unknown (kq1). Reconcile the order book before retrying."})"},
      {"no slices",
       {},
       R"({"success":true,"data":{"total":0,"succeeded":0,"failed":0,"results":[]},)"
       R"("order_ids":[],"message":"0 accepted, 0 failed or uncertain","error":null})"},
  };
  for (const Case& c : cases) {
    const json reply = dhan_batch_outcome_json(summarize_order_batch(c.results));
    // Compares JSON values, so the key order of the expected texts above doesn't matter; the next
    // test covers the order.
    EXPECT_EQ(reply, tests::parse_json(c.want)) << c.name;
  }
}

// Compares the written text, so the keys must ascend at each level: the reply, its data object and
// the result inside it.
TEST(DhanBatchReply, EveryObjectHasItsKeysInAscendingOrder) {
  // A warning does not turn an accepted order into a failure: the slice still counts as succeeded,
  // its error stays null, and the warning appears only in its own result and not in the top-level
  // message or error.
  SliceResult warned = accepted_record(0, 0, 75, 75, 0, "31");
  warned.warning =
      "Dhan accepted this order, but its local journal could not be updated. "
      "Review broker reports before further trading.";
  EXPECT_EQ(foundation::json::write(dhan_batch_outcome_json(summarize_order_batch({warned}))),
            R"({"data":{"failed":0,"results":[{"appOrderID":"31","error":null,"order_id":"31",)"
            R"("quantity":75,"requested_quantity":75,"retry_attempts":0,"slice_index":0,)"
            R"("source_index":0,"state":"accepted","success":true,"warning":"Dhan accepted )"
            R"(this order, but its local journal could not be updated. Review broker reports )"
            R"(before further trading."}],"succeeded":1,"total":1},"error":null,"message":)"
            R"("1 accepted, 0 failed or uncertain","order_ids":["31"],"success":true})");
}

}  // namespace
}  // namespace dhan_backend::execution
