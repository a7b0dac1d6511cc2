// The order leg every back end checks: its defaults, the reader of a parsed leg, the validator's
// refusal texts and the leg it builds; and the batch outcome of failure records over a text and a
// mutation state.
#include "broker-core/src/orders/batch_outcome.h"
#include "broker-core/src/orders/intent.h"
#include "broker-core/src/orders/intent_reader.h"
#include "broker-core/src/orders/validation.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace broker_core::orders {
namespace {

// The token and exchange here must agree with limit_buy, or validation would refuse each leg for
// the mismatch. The lot size of 75 and tick of 0.05 are what the quantities and prices in the
// tests are measured against.
market::MasterInstrument call_row() {
  market::MasterInstrument r;
  r.instrument_token = 12000002;
  r.tradingsymbol = "NIFTY26DEC24000CE";
  r.name = "NIFTY";
  r.expiry = "2026-12-31";
  r.strike = 24000;
  r.tick_size = 0.05;
  r.lot_size = 75;
  r.instrument_type = "CE";
  r.segment = "NFO-OPT";
  r.exchange = "NFO";
  return r;
}

// A leg that passes validation against call_row, so a test can break one rule at a time. The
// quantity of 150 is two lots of 75, and 101.35 is 2027 ticks of 0.05. Validity and variety keep
// their defaults.
OrderIntent limit_buy() {
  OrderIntent o;
  o.instrument_token = 12000002;
  o.exchange = "NFO";
  o.product = "MIS";
  o.transaction_type = "BUY";
  o.order_type = "LIMIT";
  o.quantity = 150;
  o.price = 101.35;
  return o;
}

// The defaults exist twice, as functions and as the initial values of an intent, and the two must
// stay equal.
TEST(OrderIntentTest, DefaultsAreDayAndRegular) {
  EXPECT_EQ(default_validity(), "DAY");
  EXPECT_EQ(default_variety(), "regular");
  const OrderIntent o;
  EXPECT_EQ(o.validity, "DAY");
  EXPECT_EQ(o.variety, "regular");
}

// A parsed leg reads as the typed decoder reads it: the same leg, or the same refusal text.
TEST(OrderIntentReaderTest, AParsedLegReadsAsTheDecoderReadsIt) {
  // Holds the six members that the texts below share, without braces, so that each text can add
  // optional members before it closes the object.
  const std::string head =
      R"("instrument_token":123,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
      R"("order_type":"LIMIT","quantity":75)";
  // The texts carry no expected result, because the test only asks that both readers agree. They
  // sit on the edges where two readers could drift apart: the largest 32-bit token and the one
  // above it, the smallest signed 64-bit quantity and one past the largest, null against a missing
  // member, a key in the wrong case, and a leg written as an array.
  const std::vector<std::string> texts = {
      "{" + head + "}",
      "{" + head +
          R"(,"price":101.5,"trigger_price":100,"disclosed_quantity":25,"validity":"IOC",)"
          R"("variety":"amo","market_protection_pct":2.5,"freeze_limits":{"NIFTY":1800,)"
          R"("BANKNIFTY":900},"exit_position":true})",
      "{" + head +
          R"(,"trigger_price":null,"disclosed_quantity":null,)"
          R"("market_protection_pct":null,"freeze_limits":null})",
      R"({"instrument_token":4294967295,"exchange":"","product":"x","transaction_type":"buy",)"
      R"("order_type":"SL","quantity":-9223372036854775808,"price":-1})",
      R"({"instrument_token":4294967296,"exchange":"NFO","product":"NRML",)"
      R"("transaction_type":"BUY","order_type":"LIMIT","quantity":75})",
      R"({"instrument_token":-1,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
      R"("order_type":"LIMIT","quantity":75})",
      R"({"instrument_token":123.0,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
      R"("order_type":"LIMIT","quantity":75})",
      R"({"instrument_token":123,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
      R"("order_type":"LIMIT","quantity":9223372036854775808})",
      R"({"instrument_token":123,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
      R"("order_type":"LIMIT","quantity":"75"})",
      R"({"instrument_token":123,"exchange":"NFO","product":"NRML","transaction_type":"BUY",)"
      R"("order_type":"LIMIT"})",
      "{" + head + R"(,"price":null})",
      "{" + head + R"(,"validity":null})",
      "{" + head + R"(,"price":"101.5"})",
      "{" + head + R"(,"disclosed_quantity":2.5})",
      "{" + head + R"(,"freeze_limits":{"NIFTY":1800.5}})",
      "{" + head + R"(,"freeze_limits":[]})",
      "{" + head + R"(,"exit_position":1})",
      "{" + head + R"(,"Price":1})",
      R"([123,"NFO","NRML","BUY","LIMIT",75,101.5])",
      R"([123,"NFO"])",
      "null",
      R"("leg")",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto value = foundation::json::parse(text);
    // Each text is well-formed JSON, so a refusal further down comes from reading the leg and not
    // from parsing.
    ASSERT_TRUE(value.has_value());
    const auto read = read_order_intent(*value);
    const auto decoded = foundation::json::decode_json<OrderIntent>(*value);
    // This has to stop the test on a mismatch, since the branches below use the value or the error
    // of both results on the strength of one check.
    ASSERT_EQ(read.has_value(), decoded.has_value());
    if (read) {
      EXPECT_EQ(*read, *decoded);
    } else {
      // The refusal texts must match too, so a change to the wording in one reader has to be made
      // in the other.
      EXPECT_EQ(read.error().text(), decoded.error().text());
    }
  }
}

TEST(OrderValidationTest, RefusesWithTheFirstRuleText) {
  struct Case {
    const char* name;
    std::function<void(OrderIntent&)> change;
    const char* refusal;
  };
  // Each case breaks a single rule of a leg that is otherwise valid, so the text shows which rule
  // spoke. A quantity of 100 is not a multiple of 75, and 101.33 is 2026.6 ticks. Sides are
  // compared with their case, so "buy" is refused. The first case fails because the master row
  // says NFO.
  const Case cases[] = {
      {"other exchange", [](OrderIntent& o) { o.exchange = "NSE"; },
       "Instrument token/exchange does not match the current master"},
      {"side", [](OrderIntent& o) { o.transaction_type = "buy"; }, "Side must be BUY or SELL"},
      {"validity", [](OrderIntent& o) { o.validity = "GTC"; }, "Supported validity is DAY or IOC"},
      {"lot", [](OrderIntent& o) { o.quantity = 100; },
       "Quantity must be a positive multiple of the instrument lot size"},
      {"tick", [](OrderIntent& o) { o.price = 101.33; },
       "Limit price must be positive and aligned to the instrument tick size"},
      {"protection on a limit order", [](OrderIntent& o) { o.market_protection_pct = 5; },
       "Market protection requires MARKET/SL-M and -1 or a percentage in (0,100]"},
  };
  for (const auto& c : cases) {
    // A fresh leg for each case keeps the changes from adding up, which would let an earlier rule
    // hide the one under test.
    OrderIntent o = limit_buy();
    c.change(o);
    auto r = validate_order_intent(o, call_row());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(api_error_text(r.error()), c.refusal) << c.name;
  }
}

// The symbol, name and lot size come from the master row, as the intent sets none of them.
TEST(OrderValidationTest, TheCheckedLegTakesTheMasterRow) {
  OrderIntent o = limit_buy();
  o.order_type = "MARKET";
  // A price of 0 is accepted here because the order is MARKET; the rule that a price must be
  // positive is one for limit prices.
  o.price = 0;
  auto r = validate_order_intent(o, call_row());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const ValidatedOrder& leg = *r;
  EXPECT_EQ(leg.tradingsymbol, "NIFTY26DEC24000CE");
  EXPECT_EQ(leg.name, "NIFTY");
  EXPECT_EQ(leg.lot_size, 75u);
  EXPECT_EQ(leg.market_protection, -1.0);  // MARKET without a percentage
  EXPECT_FALSE(leg.trigger_price.has_value());
  // Neither 101.35 nor 0.05 is exact in binary, and the remainder of the two doubles is not zero.
  // The check therefore needs some tolerance, yet it must stay tight enough to refuse 101.33,
  // which lies 0.02 from the nearest tick.
  EXPECT_TRUE(tick_aligned(101.35, 0.05));
  EXPECT_FALSE(tick_aligned(101.33, 0.05));
}

TEST(BatchOutcomeTest, FailureRecordsCarryTheTextAndTheState) {
  // The numbers are the source index, the slice index and the quantity. A failed record reports
  // that quantity as the requested one too, with no retries and no warning.
  const SliceResult unknown =
      failed_record(2, 1, 75, "Order outcome unknown", MutationState::Unknown);
  const SliceResult refused = failed_record(3, 0, 50, "Insufficient funds", MutationState::Refused);
  EXPECT_EQ(unknown.state, "unknown");
  EXPECT_EQ(refused.state, "rejected");
  EXPECT_EQ(refused.quantity, 50);
  EXPECT_EQ(refused.requested_quantity, 50);
  // The accepted record took 75 of the 150 requested after one retry, which is what produces its
  // warning. One accepted record is enough for success to be true, even with two failures beside
  // it. The error at the top is the text of the first failed record here, and order_ids holds only
  // the accepted id.
  const auto o = summarize_order_batch({accepted_record(0, 0, 75, 150, 1, "A1"), unknown, refused});
  // Comparing the written text, and not parsed values, also fixes the order of the keys and the
  // members that must appear as null.
  EXPECT_EQ(foundation::json::write(batch_outcome_json(o)),
            R"({"success":true,"data":{"total":3,"succeeded":1,"failed":2,"results":[)"
            R"({"source_index":0,"slice_index":0,"quantity":75,"requested_quantity":150,)"
            R"("retry_attempts":1,"warning":"Margin retry accepted 75 of 150 requested quantity",)"
            R"("success":true,"state":"accepted","order_id":"A1","appOrderID":"A1","error":null},)"
            R"({"source_index":2,"slice_index":1,"quantity":75,"requested_quantity":75,)"
            R"("retry_attempts":0,"warning":null,"success":false,"state":"unknown",)"
            R"("order_id":null,"appOrderID":null,"error":"Order outcome unknown"},)"
            R"({"source_index":3,"slice_index":0,"quantity":50,"requested_quantity":50,)"
            R"("retry_attempts":0,"warning":null,"success":false,"state":"rejected",)"
            R"("order_id":null,"appOrderID":null,"error":"Insufficient funds"}]},)"
            R"("order_ids":["A1"],"message":"1 accepted, 2 failed or uncertain",)"
            R"("error":"Order outcome unknown"})");
}

// The sorted reply is the ordered one with its keys in ascending order, byte for byte.
TEST(BatchOutcomeTest, TheSortedReplyHoldsWhatTheOrderedOneHolds) {
  const auto unknown = failed_record(1, 0, 75, "Order outcome unknown", MutationState::Unknown);
  // Covers a batch with no records, one with both results and one with failures only, as the
  // members of the reply may differ between them.
  const std::vector<BatchOutcome> outcomes = {
      summarize_order_batch({}),
      summarize_order_batch({accepted_record(0, 0, 75, 150, 1, "A1"), unknown}),
      summarize_order_batch({unknown}),
  };
  for (const auto& o : outcomes) {
    const std::string sorted = foundation::json::write(batch_outcome_sorted_json(o));
    // Converting to plain nlohmann::json sorts the keys, as its objects are kept in a sorted map.
    // That gives the expected text without writing it out by hand.
    EXPECT_EQ(sorted, foundation::json::write(nlohmann::json(batch_outcome_json(o))));
    // Equality alone shows only that the two texts agree. This pins the order itself: "data" comes
    // first in the reply and "failed" first within it.
    EXPECT_TRUE(sorted.starts_with(R"({"data":{"failed":)")) << sorted;
  }
}

}  // namespace
}  // namespace broker_core::orders
