/*
 * Checks how raw order JSON, in either of two key spellings, becomes one flat record with fixed
 * names, or an error text. The first two tests compare whole written records, so a missing, extra
 * or renamed member fails them. Two table-driven tests then pin single rules: which spelling wins,
 * what null does, how numbers and words convert, and in what order identity checks run. The last
 * test uses the one-object function as the reference for the two-layer one, so a rule both get
 * wrong alike shows up only in the earlier tests, which hold literal expectations.
 */
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/tests/fixtures.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dhan_backend::normalize {
namespace {

using nlohmann::json;

TEST(DhanOrders, ThePublishedRestOrder) {
  // The second argument is the account the caller expects. It is compared with the client id
  // inside the order and is also what `account_id` reports.
  const auto order = dhan_normalize_order(tests::fixture_json("order.json"), "1000000003");
  ASSERT_TRUE(order.has_value()) << order.error();
  // Comparing written text pins number forms as well as values: prices must come out as 0.0 and
  // quantities as 0 or 5. An empty `tradingsymbol` stays in the record as "" and is not dropped.
  EXPECT_EQ(foundation::json::write(*order),
            R"({"account_id":"1000000003","average_price":0.0,"exchange":"NSE",)"
            R"("exchange_update_timestamp":"2021-11-24 13:33:03","filled_quantity":0,)"
            R"("instrument_token":268446992,"order_id":"112111182198",)"
            R"("order_timestamp":"2021-11-24 13:33:03","order_type":"MARKET",)"
            R"("pending_quantity":5,"price":0.0,"product":"MIS","quantity":5,"status":"OPEN",)"
            R"("status_message":"","tag":"123abc678","tradingsymbol":"","transaction_type":"BUY",)"
            R"("trigger_price":0.0,"validity":"DAY"})");
  // Same order, another expected account: the mismatch gives an error, not a record under the
  // wrong account.
  EXPECT_EQ(dhan_normalize_order(tests::fixture_json("order.json"), "1000000009").error(),
            "Dhan order belongs to a different client account");
}

TEST(DhanOrders, RestAndOrderFeedSpellingsGiveTheSameRecord) {
  // Short codes, a lower-case status and a price held as a string must all reach the standard
  // form: B gives BUY, LMT gives LIMIT, "traded" gives COMPLETE and "101.5" gives the number
  // 101.5.
  const auto rest = dhan_normalize_order(
      tests::parse_json(
          R"({"orderId":"112","dhanClientId":"77","exchangeSegment":"NSE_FNO",)"
          R"("securityId":"35000","transactionType":"B","productType":"INTRADAY",)"
          R"("orderType":"LMT","orderStatus":"traded","quantity":75,"price":"101.5"})"),
      "77");
  ASSERT_TRUE(rest.has_value()) << rest.error();
  // The token packs segment and security id into one number: 2 * 268435456 + 35000 = 536905912.
  // Fields the input lacks, such as the filled quantity or the timestamp, are left out and not
  // filled with defaults.
  EXPECT_EQ(foundation::json::write(*rest),
            R"({"account_id":"77","exchange":"NFO","instrument_token":536905912,)"
            R"("order_id":"112","order_type":"LIMIT","price":101.5,"product":"MIS",)"
            R"("quantity":75,"status":"COMPLETE","transaction_type":"BUY"})");

  // Here the exchange and segment arrive apart, and NSE with D must give the same NFO and the same
  // token as NSE_FNO above. The quantity "75" is a string, yet it is written as a number.
  const auto feed = dhan_normalize_order(
      tests::parse_json(R"({"OrderNo":"113","ClientId":"77","Exchange":"NSE","Segment":"D",)"
                        R"("SecurityId":"35000","TxnType":"S","Product":"M","OrderType":"SLM",)"
                        R"("Status":"Pending","Quantity":"75","TradedQty":0,"Price":250,)"
                        R"("OrderDateTime":"2025-01-30 09:15:00","Symbol":"NIFTY"})"),
      "77");
  ASSERT_TRUE(feed.has_value()) << feed.error();
  EXPECT_EQ(foundation::json::write(*feed),
            R"({"account_id":"77","exchange":"NFO","filled_quantity":0,)"
            R"("instrument_token":536905912,"order_id":"113",)"
            R"("order_timestamp":"2025-01-30 09:15:00","order_type":"SL-M","price":250.0,)"
            R"("product":"NRML","quantity":75,"status":"OPEN","tradingsymbol":"NIFTY",)"
            R"("transaction_type":"SELL"})");
}

TEST(DhanOrders, RestPrecedenceNullsAndConversions) {
  struct Case {
    // The text is spliced in after a comma, so it has to hold at least one member; an empty string
    // would leave invalid JSON.
    const char* input;  // members added to {"orderId":"1"}
    const char* key;
    std::string_view want;  // the written value, or "absent", or "error: <text>"
  };
  // Presence, not value, picks the spelling: a null `quantity` hides `Quantity` and the field is
  // absent. Quantities are strict, so the number 10.0 passes as 10 while the string "10.0" is an
  // error; prices are lenient, and "abc", "NaN" or true become 0.0. Null is treated per field:
  // `createTime` writes null, `orderStatus` writes "". Status is matched without regard to case
  // and an unknown one is kept in upper case, but product, side and order type match exactly, so
  // "b" and "lmt" pass through unchanged.
  const Case cases[] = {
      {R"("quantity":10,"Quantity":20)", "quantity", "10"},
      {R"("quantity":null,"Quantity":20)", "quantity", "absent"},
      {R"("Quantity":20)", "quantity", "20"},
      {R"("quantity":10.0)", "quantity", "10"},
      {R"("quantity":"-3")", "quantity", "-3"},
      {R"("quantity":10.5)", "quantity", "error: Invalid whole quantity in Dhan response"},
      {R"("quantity":"10.0")", "quantity", "error: Invalid whole quantity in Dhan response"},
      {R"("quantity":"1e3")", "quantity", "error: Invalid whole quantity in Dhan response"},
      {R"("filledQty":true)", "filled_quantity", "error: Invalid whole quantity in Dhan response"},
      {R"("price":250)", "price", "250.0"},
      {R"("price":"abc")", "price", "0.0"},
      {R"("price":"NaN")", "price", "0.0"},
      {R"("price":true)", "price", "0.0"},
      {R"("price":null,"Price":5)", "price", "absent"},
      {R"("triggerPrice":"99.5")", "trigger_price", "99.5"},
      {R"("AvgTradedPrice":"1e2")", "average_price", "100.0"},
      {R"("validity":5)", "validity", "5"},
      {R"("correlationId":null,"CorrelationId":"x")", "tag", "absent"},
      {R"("createTime":"2021-11-24 13:33:03")", "order_timestamp", "\"2021-11-24 13:33:03\""},
      {R"("createTime":null)", "order_timestamp", "null"},
      {R"("orderTimestamp":"a","createTime":"b")", "order_timestamp", "\"a\""},
      {R"("orderStatus":"PARTIALLY TRADED")", "status", "\"OPEN\""},
      {R"("orderStatus":"part_traded")", "status", "\"OPEN\""},
      {R"("orderStatus":"Rejected")", "status", "\"REJECTED\""},
      {R"("orderStatus":"EXPIRED")", "status", "\"EXPIRED\""},
      {R"("orderStatus":"Transit")", "status", "\"VALIDATION PENDING\""},
      {R"("orderStatus":"Cancelled")", "status", "\"CANCELLED\""},
      {R"("orderStatus":"canceled")", "status", "\"CANCELLED\""},
      {R"("orderStatus":"filled")", "status", "\"COMPLETE\""},
      {R"("orderStatus":"stra\u00dfe")", "status", "\"STRASSE\""},
      {R"("orderStatus":null)", "status", "\"\""},
      {R"("Status":"Confirmed")", "status", "\"OPEN\""},
      {R"("productType":"MARGIN")", "product", "\"NRML\""},
      {R"("productType":"C")", "product", "\"CNC\""},
      {R"("productType":"CNC")", "product", "\"CNC\""},
      {R"("productType":"MTF")", "product", "\"MTF\""},
      {R"("productType":"intraday")", "product", "\"intraday\""},
      {R"("Product":"I")", "product", "\"MIS\""},
      {R"("transactionType":"SELL")", "transaction_type", "\"SELL\""},
      {R"("transactionType":"b")", "transaction_type", "\"b\""},
      {R"("orderType":"STOP_LOSS")", "order_type", "\"SL\""},
      {R"("orderType":"STOP_LOSS_MARKET")", "order_type", "\"SL-M\""},
      {R"("orderType":"MKT")", "order_type", "\"MARKET\""},
      {R"("orderType":"SL-M")", "order_type", "\"SL-M\""},
      {R"("orderType":"lmt")", "order_type", "\"lmt\""},
      {R"("ignored":1)", "ignored", "absent"},
  };
  for (const auto& c : cases) {
    // No row carries a client id, so the account check cannot interfere with the field under test.
    const auto order = dhan_normalize_order(
        tests::parse_json(std::string(R"({"orderId":"1",)") + c.input + "}"), "9");
    // The prefix is seven characters long, hence `substr(7)` below; what remains must equal the
    // whole error text.
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(order.has_value()) << c.input;
      EXPECT_EQ(order.error(), c.want.substr(7)) << c.input;
      continue;
    }
    ASSERT_TRUE(order.has_value()) << c.input << ": " << order.error();
    // "absent" and "null" are different results: the first means the key is not in the record, the
    // second that it is there with a null value.
    if (c.want == "absent") {
      EXPECT_FALSE(order->contains(c.key)) << c.input;
    } else {
      // This must stop the test on failure, because `at` throws for a key that is not there.
      ASSERT_TRUE(order->contains(c.key)) << c.input;
      // The value is compared in written form, which is why expected strings carry their own
      // quotes and 250.0 differs from 250.
      EXPECT_EQ(foundation::json::write(order->at(c.key)), c.want) << c.input;
    }
  }
}

TEST(DhanOrders, IdentityAccountSegmentAndSecurityRules) {
  struct Case {
    const char* input;
    std::string_view want;  // "error: <text>", or the exchange and token as "NFO 536905912"
  };
  // Tokens are segment number * 268435456 + security id: BSE_FNO with 1 is 8 * 268435456 + 1 =
  // 2147483649, and IDX_I has segment 0, so 13 stays 13. An id of 268435456 is refused; under
  // NSE_EQ it would give 536870912, the base of the NSE_FNO range. Client ids compare as text, so
  // 9 matches "9" but "09" does not, while an empty or boolean one skips the check and still hides
  // `ClientId`. An unknown segment is an error only when a security id comes with it.
  const Case cases[] = {
      {R"(5)", "error: Dhan order ID missing"},
      {R"({})", "error: Dhan order ID missing"},
      {R"({"quantity":1})", "error: Dhan order ID missing"},
      {R"({"orderId":""})", "error: Dhan order ID missing"},
      {R"({"orderId":null,"OrderNo":"5"})", "error: Dhan order ID missing"},
      {R"({"orderId":5})", "- -"},
      {R"({"OrderNo":"5"})", "- -"},
      // The account check runs before the order id.
      {R"({"dhanClientId":"8"})", "error: Dhan order belongs to a different client account"},
      {R"({"orderId":"1","dhanClientId":9})", "- -"},
      {R"({"orderId":"1","dhanClientId":"","ClientId":"8"})", "- -"},
      {R"({"orderId":"1","dhanClientId":true})", "- -"},
      {R"({"orderId":"1","ClientId":"09"})",
       "error: Dhan order belongs to a different client account"},
      {R"({"orderId":"1","exchangeSegment":"IDX_I"})", "NSE -"},
      {R"({"orderId":"1","exchangeSegment":"IDX_I","securityId":13})", "NSE 13"},
      {R"({"orderId":"1","exchangeSegment":"BSE_FNO","securityId":"+1"})", "BFO 2147483649"},
      {R"({"orderId":"1","exchange_segment":"MCX_COMM","securityId":"7"})", "MCX 1342177287"},
      {R"({"orderId":"1","exchangeSegment":"NSE_FO","securityId":"1"})",
       "error: Unsupported Dhan exchange segment"},
      {R"({"orderId":"1","exchangeSegment":"NSE_FO"})", "NSE -"},
      {R"({"orderId":"1","exchangeSegment":"NSE_EQ","securityId":"-1"})",
       "error: Invalid Dhan security ID"},
      {R"({"orderId":"1","exchangeSegment":"NSE_EQ","securityId":" 1"})",
       "error: Invalid Dhan security ID"},
      {R"({"orderId":"1","exchangeSegment":"NSE_EQ","securityId":"0"})",
       "error: Invalid Dhan security ID"},
      {R"({"orderId":"1","exchangeSegment":"NSE_EQ","securityId":"268435456"})",
       "error: Invalid Dhan security ID"},
      // A bad security id is found before an unknown segment.
      {R"({"orderId":"1","exchangeSegment":"NSE_FO","securityId":"x"})",
       "error: Invalid Dhan security ID"},
      {R"({"OrderNo":"1","Exchange":"MCX","Segment":"D","SecurityId":"5"})", "- -"},
      {R"({"OrderNo":"1","Exchange":"BSE","Segment":"E","SecurityId":"5"})", "BSE 1073741829"},
      {R"({"OrderNo":"1","Exchange":"MCX","Segment":"M","SecurityId":"5"})", "MCX 1342177285"},
      {R"({"OrderNo":"1","Exchange":"NSE","Segment":"E","SecurityId":"5"})", "NSE 268435461"},
  };
  for (const auto& c : cases) {
    const auto order = dhan_normalize_order(tests::parse_json(c.input), "9");
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(order.has_value()) << c.input;
      EXPECT_EQ(order.error(), c.want.substr(7)) << c.input;
      continue;
    }
    ASSERT_TRUE(order.has_value()) << c.input << ": " << order.error();
    // The account is written even when the order names no client, so it comes from the argument.
    EXPECT_EQ(order->at("account_id"), "9");
    EXPECT_TRUE(order->at("order_id").is_string());
    // A dash stands for a missing member, so one string can tell "exchange but no token" ("NSE -")
    // from "neither" ("- -").
    const std::string exchange =
        order->contains("exchange") ? order->at("exchange").get<std::string>() : "-";
    // Read as 64-bit unsigned because tokens such as 2147483649 do not fit a signed 32-bit
    // integer.
    const std::string token =
        order->contains("instrument_token")
            ? std::to_string(order->at("instrument_token").get<std::uint64_t>())
            : "-";
    EXPECT_EQ(exchange + " " + token, c.want) << c.input;
  }
  // The loop checks only that the id is a string; this pins that the number 5 becomes "5".
  EXPECT_EQ(dhan_normalize_order(tests::parse_json(R"({"orderId":5})"), "9")->at("order_id"), "5");
}

TEST(DhanOrders, TwoLayersReadAsTheObjectTheyMake) {
  // {first, second}: the record of the two read as one is that of `second` with the members of
  // `first` laid over it, results and errors alike.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"orderId":"7","orderStatus":"TRANSIT","tradingSymbol":"NIFTY","filledQty":0})",
       R"({"afterMarketOrder":false,"correlationId":"kq1","dhanClientId":"9",)"
       R"("disclosedQuantity":0,"exchangeSegment":"NSE_FNO","orderType":"LIMIT","price":100.0,)"
       R"("productType":"MARGIN","quantity":75,"securityId":"35003","transactionType":"BUY",)"
       R"("triggerPrice":0.0,"validity":"DAY"})"},
      // The first layer's members win, also where the second spells a key its other way.
      {R"({"orderId":"7","orderStatus":"REJECTED","price":1.5,"OrderType":"MKT"})",
       R"({"orderId":"8","orderStatus":"TRANSIT","price":2.5,"orderType":"LMT","Status":"x"})"},
      {R"({"orderId":"7"})", R"({"OrderNo":"8","Exchange":"NSE","Segment":"D","SecurityId":"5"})"},
      {R"({"orderId":"7","Exchange":"BSE"})", R"({"Segment":"E","securityId":"5"})"},
      {R"({"orderId":"7"})", R"({"createTime":"2025-01-30 09:15:00"})"},
      {R"({"orderId":"7"})", R"({"orderTimestamp":"a","createTime":"b"})"},
      {R"({"orderStatus":"TRANSIT"})", R"({"orderId":"8"})"},
      {R"({"orderId":"7"})", R"({})"},
      {R"({})", R"({"orderId":"8","quantity":5})"},
      {R"({"orderId":"7"})", R"(null)"},
      {R"({"orderId":"7"})", R"({"dhanClientId":"10"})"},
      {R"({"orderId":"7","dhanClientId":"9"})", R"({"dhanClientId":"10"})"},
      {R"({"orderId":"7"})", R"({"quantity":"1.5"})"},
      {R"({"orderId":"7","quantity":5})", R"({"quantity":"1.5"})"},
      {R"({"orderId":"7","exchangeSegment":"NSE_EQ"})", R"({"securityId":"-1"})"},
      {R"({})", R"({})"},
      {R"({"quantity":5})", R"({"filledQty":1})"},
  };
  for (const auto& [first, second] : cases) {
    const json top = tests::parse_json(first);
    const json below = tests::parse_json(second);
    // A null lower layer counts as an empty object, so the upper one is read alone.
    json merged = below.is_object() ? below : json::object();
    // Members replace each other by exact key only. If the layers use two spellings of one field,
    // both survive the merge and the normalizer's own precedence decides between them.
    for (const auto& [key, value] : top.items()) merged[key] = value;
    const auto whole = dhan_normalize_order(merged, "9");
    // The layer beneath as its members in order, before an object is built.
    std::vector<std::pair<std::string_view, json>> members;
    if (below.is_object()) {
      // The keys are views into `below`, which therefore has to outlive `members`; the values are
      // copies.
      for (const auto& [key, value] : below.items()) members.emplace_back(key, value);
    }
    const auto layered = dhan_normalize_order_over_members(top, members, "9");
    // Both must succeed or both fail before either is read, since the branches below take the
    // value or the error from the two together.
    ASSERT_EQ(layered.has_value(), whole.has_value()) << first << " over " << second;
    if (whole) {
      EXPECT_EQ(foundation::json::write(*layered), foundation::json::write(*whole))
          << first << " over " << second;
    } else {
      EXPECT_EQ(layered.error(), whole.error()) << first << " over " << second;
    }
  }
  // In the table, two empty layers are only compared with the merged result; this fixes the actual
  // error text when there are no members at all.
  EXPECT_EQ(dhan_normalize_order_over_members(json::object(), {}, "9").error(),
            "Dhan order ID missing");
}

}  // namespace
}  // namespace dhan_backend::normalize
