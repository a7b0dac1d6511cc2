/*
 * Feeds broker order reports, written as JSON text, through the conversion to the common order
 * record and checks the result member by member. Complete and nearly empty reports are compared
 * whole; after that, tables vary one source member at a time through check_fields, which wraps
 * each fragment in a report that already has a valid order id. Update reports have their own
 * table, because their result holds just what the report carried instead of a full set of
 * defaults. The closing tests call the text-to-double parser and the clamping integer conversion
 * directly.
 */
#include "broker-core/src/contracts/orders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace broker_core::contracts {
namespace {

using nlohmann::json;

// Malformed case text throws in json::parse, so a typo in a literal cannot pass for a rejected
// report, which comes back as a null value.
json order(const char* report) {
  return normalize_kotak_order(json::parse(report));
}

// The report mixes quoted and bare numbers ("75" and 75), and both must come out as numbers. The
// unknown member "extra" disappears, the instrument's option_type key turns into optionType, and
// its underlying "Nifty 50" becomes "NIFTY".
TEST(KotakOrder, FullReportBecomesTheCommonRecord) {
  const json report = json::parse(R"({
    "nOrdNo": "250101000012345", "tok": "43512", "trdSym": "NIFTY25JAN24000CE", "sym": "NIFTY",
    "exSeg": "nse_fo", "prod": "NRML", "trnsTp": "B", "ordSt": "complete", "qty": "75",
    "fldQty": 75, "unFldSz": 0, "cnlQty": "0", "avgPrc": "101.35", "prc": 101.5, "trgPrc": "0",
    "prcTp": "L", "vldt": "DAY", "ordDtTm": "01-Jan-2025 09:15:00", "rejRsn": "",
    "instrument": {"option_type": "CE", "underlying": "Nifty 50"}, "extra": "dropped"})");
  const json expect = json::parse(R"({
    "order_id": "250101000012345", "variety": "regular", "instrument_token": 43512,
    "tradingsymbol": "NIFTY25JAN24000CE", "exchange": "NFO", "product": "NRML",
    "transaction_type": "BUY", "status": "COMPLETE", "quantity": 75, "filled_quantity": 75,
    "pending_quantity": 0, "cancelled_quantity": 0, "average_price": 101.35, "price": 101.5,
    "trigger_price": 0.0, "order_type": "LIMIT", "validity": "DAY",
    "order_timestamp": "01-Jan-2025 09:15:00", "status_message": "",
    "instrument": {"optionType": "CE", "underlying": "NIFTY"}})");
  const json out = normalize_kotak_order(report);
  EXPECT_EQ(out, expect);
  EXPECT_EQ(out.size(), 20u);
  // JSON equality treats 0 and 0.0 as equal, so the comparison above would miss a price that
  // turned into an integer. The number type needs its own check.
  EXPECT_TRUE(out["trigger_price"].is_number_float());
  EXPECT_TRUE(out["quantity"].is_number_integer());
}

// An order id alone is enough for a record with the full set of keys. Missing text becomes "",
// counts become 0 and prices 0.0, validity becomes "DAY", and the token, timestamp, message and
// instrument become null.
TEST(KotakOrder, EmptyReportGetsDefaults) {
  const json out = order(R"({"nOrdNo": 42})");
  const json expect = json::parse(R"({
    "order_id": "42", "variety": "regular", "instrument_token": null, "tradingsymbol": "",
    "exchange": "", "product": "", "transaction_type": "", "status": "", "quantity": 0,
    "filled_quantity": 0, "pending_quantity": 0, "cancelled_quantity": 0, "average_price": 0.0,
    "price": 0.0, "trigger_price": 0.0, "order_type": "", "validity": "DAY",
    "order_timestamp": null, "status_message": null, "instrument": null})");
  EXPECT_EQ(out, expect);
  EXPECT_TRUE(out["average_price"].is_number_float());
}

// An id is either a non-empty string, kept as it is even when it is a single space, or a
// non-negative JSON integer, written out as text up to 2^64 - 1. Negative numbers, fractions,
// 42.0, booleans, arrays, null and a missing member make the whole result null.
TEST(KotakOrder, OrderIdRule) {
  const std::vector<std::pair<const char*, json>> cases = {
      {R"({"nOrdNo": 42})", "42"},
      {R"({"nOrdNo": 0})", "0"},
      {R"({"nOrdNo": 18446744073709551615})", "18446744073709551615"},
      {R"({"nOrdNo": "A-1"})", "A-1"},
      {R"({"nOrdNo": " "})", " "},
      {R"({"nOrdNo": ""})", nullptr},
      {R"({"nOrdNo": null})", nullptr},
      {R"({"nOrdNo": -5})", nullptr},
      {R"({"nOrdNo": 12.5})", nullptr},
      {R"({"nOrdNo": 42.0})", nullptr},
      {R"({"nOrdNo": true})", nullptr},
      {R"({"nOrdNo": [1]})", nullptr},
      {R"({"ordSt": "open"})", nullptr},
  };
  for (const auto& [in, id] : cases) {
    const json out = order(in);
    // A null id in the table means that the entire record must be null, not that the record has a
    // null order_id.
    if (id.is_null()) {
      EXPECT_TRUE(out.is_null()) << in;
    } else {
      EXPECT_EQ(out["order_id"], id) << in;
    }
  }
  // The root must be an object. A bare 42 or "42" is not taken as an order id.
  for (const char* not_object : {"null", "[]", "\"42\"", "42"}) {
    EXPECT_TRUE(order(not_object).is_null()) << not_object;
  }
}

// One member of the record for one source member of the report.
struct Field {
  const char* report_member;  // JSON text of the members besides nOrdNo
  const char* key;
  // The JSON number type counts here as well as the value: 0.0 demands a float and 0 an integer.
  json expect;
};

// Runs each case as a report of its own with order id "1". An empty fragment leaves the id alone,
// which is how the tables test the default for a missing member.
void check_fields(const std::vector<Field>& cases) {
  for (const auto& c : cases) {
    // The comma is added only for a non-empty fragment, since a trailing comma would not parse.
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid during the call.
    const json out = order(
        (std::string(R"({"nOrdNo":"1")") + (*c.report_member ? "," : "") + c.report_member + "}")
            .c_str());
    // Indexing a const JSON value that is not an object by key throws, so a failed check returns
    // from the helper here and skips the remaining cases.
    ASSERT_TRUE(out.is_object()) << c.report_member;
    EXPECT_EQ(out[c.key], c.expect) << c.report_member;
    // Floats stay floats (0.0, not 0); integers stay integers.
    EXPECT_EQ(out[c.key].is_number_float(), c.expect.is_number_float()) << c.report_member;
  }
}

// Known words match in any letter case and several map to one status, as "new", "Open" and
// "REPLACED" all give "OPEN". Other text is passed on in upper case, so "open pending" becomes
// "OPEN PENDING". A missing or non-string status gives "".
TEST(KotakOrder, StatusTable) {
  check_fields({
      {R"("ordSt":"new")", "status", "OPEN"},
      {R"("ordSt":"Open")", "status", "OPEN"},
      {R"("ordSt":"REPLACED")", "status", "OPEN"},
      {R"("ordSt":"filled")", "status", "COMPLETE"},
      {R"("ordSt":"complete")", "status", "COMPLETE"},
      {R"("ordSt":"Completed")", "status", "COMPLETE"},
      {R"("ordSt":"Canceled")", "status", "CANCELLED"},
      {R"("ordSt":"cancelled")", "status", "CANCELLED"},
      {R"("ordSt":"rejected")", "status", "REJECTED"},
      {R"("ordSt":"open pending")", "status", "OPEN PENDING"},
      {R"("ordSt":"trigger pending")", "status", "TRIGGER PENDING"},
      {R"("ordSt":"")", "status", ""},
      {R"("ordSt":5)", "status", ""},
      {"", "status", ""},
  });
}

// Short and long spellings lead to the same word in any letter case. An unknown side such as "X"
// gives "" and is not passed on, unlike an unknown status.
TEST(KotakOrder, OrderTypeAndSideTables) {
  check_fields({
      {R"("prcTp":"mkt")", "order_type", "MARKET"},
      {R"("prcTp":"M")", "order_type", "MARKET"},
      {R"("prcTp":"l")", "order_type", "LIMIT"},
      {R"("prcTp":"LMT")", "order_type", "LIMIT"},
      {R"("prcTp":"SL")", "order_type", "SL"},
      {R"("prcTp":"sl-m")", "order_type", "SL-M"},
      {R"("prcTp":"")", "order_type", ""},
      {"", "order_type", ""},
      {R"("trnsTp":"b")", "transaction_type", "BUY"},
      {R"("trnsTp":"Buy")", "transaction_type", "BUY"},
      {R"("trnsTp":"s")", "transaction_type", "SELL"},
      {R"("trnsTp":"SELL")", "transaction_type", "SELL"},
      {R"("trnsTp":"X")", "transaction_type", ""},
      {R"("trnsTp":1)", "transaction_type", ""},
  });
}

// Token text must be digits with at most one leading plus, without spaces, sign or fraction.
// 18446744073709551615 is the largest unsigned 64-bit value; one more gives null instead of
// wrapping to 0. A JSON number must be a non-negative integer, so 12.0 is refused although its
// value is whole.
TEST(KotakOrder, TokenRule) {
  check_fields({
      {R"("tok":"12")", "instrument_token", 12},
      {R"("tok":"+12")", "instrument_token", 12},
      {R"("tok":"12 ")", "instrument_token", nullptr},
      {R"("tok":" 12")", "instrument_token", nullptr},
      {R"("tok":"")", "instrument_token", nullptr},
      {R"("tok":"+")", "instrument_token", nullptr},
      {R"("tok":"-1")", "instrument_token", nullptr},
      {R"("tok":"1.0")", "instrument_token", nullptr},
      {R"("tok":"18446744073709551615")", "instrument_token", 18446744073709551615ull},
      {R"("tok":"18446744073709551616")", "instrument_token", nullptr},
      {R"("tok":12)", "instrument_token", 12},
      {R"("tok":-1)", "instrument_token", nullptr},
      {R"("tok":12.0)", "instrument_token", nullptr},
      {R"("tok":true)", "instrument_token", nullptr},
  });
}

// Quantities are read as floating-point text or numbers and cut toward zero, so "-10.9" gives -10
// and "1e3" gives 1000. Unreadable text and NaN give 0, and values beyond the 64-bit range stop at
// its limits. Prices differ: NaN and infinity become null, while unreadable text still gives 0.0.
TEST(KotakOrder, QuantityAndPriceRules) {
  check_fields({
      {R"("qty":"75")", "quantity", 75},
      {R"("qty":"10.9")", "quantity", 10},
      {R"("qty":"-10.9")", "quantity", -10},
      {R"("qty":-3)", "quantity", -3},
      {R"("qty":2.99)", "quantity", 2},
      {R"("qty":"1e3")", "quantity", 1000},
      {R"("qty":".5")", "quantity", 0},
      {R"("qty":"7.")", "quantity", 7},
      {R"("qty":"+4")", "quantity", 4},
      {R"("qty":" 75")", "quantity", 0},
      {R"("qty":"75 ")", "quantity", 0},
      {R"("qty":"abc")", "quantity", 0},
      {R"("qty":"0x10")", "quantity", 0},
      {R"("qty":"1e")", "quantity", 0},
      {R"("qty":"NaN")", "quantity", 0},
      {R"("qty":"inf")", "quantity", std::numeric_limits<std::int64_t>::max()},
      {R"("qty":"-Infinity")", "quantity", std::numeric_limits<std::int64_t>::min()},
      {R"("qty":1e30)", "quantity", std::numeric_limits<std::int64_t>::max()},
      {R"("qty":"1e400")", "quantity", std::numeric_limits<std::int64_t>::max()},
      {R"("qty":true)", "quantity", 0},
      {R"("qty":null)", "quantity", 0},
      {R"("fldQty":"5")", "filled_quantity", 5},
      {R"("unFldSz":"6")", "pending_quantity", 6},
      {R"("cnlQty":7)", "cancelled_quantity", 7},
      {"", "average_price", 0.0},
      {R"("avgPrc":250)", "average_price", 250.0},
      {R"("avgPrc":"99.95")", "average_price", 99.95},
      {R"("prc":"NaN")", "price", nullptr},
      {R"("prc":"inf")", "price", nullptr},
      {R"("prc":"1e-400")", "price", 0.0},
      {R"("prc":"x")", "price", 0.0},
      {R"("trgPrc":"-1.5")", "trigger_price", -1.5},
  });
}

// sym stands in only when trdSym is not a string; an empty trdSym still wins and gives "". Product
// and validity keep their letter case, and a non-string validity falls back to "DAY". Timestamp,
// rejection reason and a non-object instrument pass through with their JSON type unchanged.
TEST(KotakOrder, TextMembers) {
  check_fields({
      {R"("trdSym":"A","sym":"B")", "tradingsymbol", "A"},
      {R"("trdSym":"","sym":"B")", "tradingsymbol", ""},
      {R"("trdSym":5,"sym":"B")", "tradingsymbol", "B"},
      {R"("sym":"B")", "tradingsymbol", "B"},
      {R"("sym":5)", "tradingsymbol", ""},
      {R"("exSeg":"bse_fo")", "exchange", "BFO"},
      {R"("exSeg":"NFO")", "exchange", "NFO"},
      {R"("exSeg":1)", "exchange", ""},
      {R"("prod":"mis")", "product", "mis"},
      {R"("prod":null)", "product", ""},
      {R"("vldt":"ioc")", "validity", "ioc"},
      {R"("vldt":"")", "validity", ""},
      {R"("vldt":1)", "validity", "DAY"},
      {"", "validity", "DAY"},
      {R"("ordDtTm":1735700000)", "order_timestamp", 1735700000},
      {R"("rejRsn":{"code":1})", "status_message", json{{"code", 1}}},
      {R"("instrument":"x")", "instrument", "x"},
  });
}

// No defaults are filled in. A null member counts as absent, while "" is kept, and a member that
// is present but unusable still appears: "tok":"x" and "prc":"NaN" both give null. A sym without
// trdSym adds no symbol, and a missing order id makes the whole result null.
TEST(KotakOrderUpdate, KeepsOnlyCarriedMembers) {
  struct Case {
    const char* update;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {R"({"nOrdNo":"9","ordSt":"open"})",
       R"({"order_id":"9","variety":"regular","status":"OPEN"})"},
      {R"({"nOrdNo":"9","sym":"NIFTY"})", R"({"order_id":"9","variety":"regular"})"},
      {R"({"nOrdNo":"9","rejRsn":null})", R"({"order_id":"9","variety":"regular"})"},
      {R"({"nOrdNo":"9","rejRsn":""})",
       R"({"order_id":"9","variety":"regular","status_message":""})"},
      {R"({"nOrdNo":"9","vldt":null,"prc":"NaN","fldQty":"3"})",
       R"({"order_id":"9","variety":"regular","price":null,"filled_quantity":3})"},
      {R"({"nOrdNo":"9","tok":"x","trdSym":"S","exSeg":"nse_cm","prod":"CNC","trnsTp":"S",
          "qty":1,"unFldSz":1,"cnlQty":0,"avgPrc":0,"trgPrc":0,"prcTp":"MKT","vldt":"IOC",
          "ordDtTm":"t","instrument":{"instrument_type":"EQ"}})",
       R"({"order_id":"9","variety":"regular","instrument_token":null,"tradingsymbol":"S",
          "exchange":"NSE","product":"CNC","transaction_type":"SELL","quantity":1,
          "pending_quantity":1,"cancelled_quantity":0,"average_price":0.0,"trigger_price":0.0,
          "order_type":"MARKET","validity":"IOC","order_timestamp":"t",
          "instrument":{"instrumentType":"EQ"}})"},
      {R"({"ordSt":"open"})", "null"},
  };
  for (const auto& c : cases) {
    // Both sides are compared as JSON values, so spacing and member order do not matter. Unlike
    // check_fields, this does not tell 0 from 0.0.
    EXPECT_EQ(normalize_kotak_order_update(json::parse(c.update)), json::parse(c.expect))
        << c.update;
  }
  // The full conversion of the same sym-only report does carry the symbol.
  EXPECT_EQ(order(R"({"nOrdNo":"9","sym":"NIFTY"})")["tradingsymbol"], "NIFTY");
}

// The whole text must match: an optional sign, digits with a point on either side or none, and an
// exponent that has digits of its own if it is there. inf, infinity and nan are accepted in any
// letter case. Spaces, hexadecimal and a second sign give no value.
TEST(FloatText, Grammar) {
  const double inf = std::numeric_limits<double>::infinity();
  // Out of range is still a value: overflow gives a signed infinity and underflow gives zero. A
  // zero mantissa stays zero whatever the exponent, as in 0.000e999999.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"0", 0.0},
      {"-0", -0.0},
      {"12", 12.0},
      {"+12.5", 12.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"2.5e+2", 250.0},
      {"inf", inf},
      {"-INF", -inf},
      {"Infinity", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0.000e999999", 0.0},
      // Out of range without an exponent: the first significant digit's place decides.
      {"0." + std::string(400, '0') + "1", 0.0},
      {"-1" + std::string(400, '0'), -inf},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"- 1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"1,5", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    const auto got = parse_float_text(text);
    ASSERT_EQ(got.has_value(), value.has_value()) << text;
    if (value) {
      EXPECT_EQ(*got, *value) << text;
      // -0.0 equals 0.0 in a comparison, so the sign is checked apart to show that "-0" keeps it.
      EXPECT_EQ(std::signbit(*got), std::signbit(*value)) << text;
    }
  }
  // NaN is unequal to itself, so it would fail the table's equality check and is tested on its
  // own.
  const auto nan = parse_float_text("nAn");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// Casting a double outside the 64-bit range to an integer is undefined in C++, so the limits have
// to be handled before the cast.
TEST(FloatText, SaturatingTruncation) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_trunc(std::nan("")), 0);
  EXPECT_EQ(saturating_trunc(-2.9), -2);
  // This double is exactly 2^63, one more than the largest int64, so it must be clamped.
  EXPECT_EQ(saturating_trunc(9.2233720368547758e18), kMax);
  EXPECT_EQ(saturating_trunc(-9.2233720368547758e18), kMin);
  EXPECT_EQ(saturating_trunc(-1e300), kMin);
  // Doubles just below 2^63 are 1024 apart, so 2^63 - 1024 is the largest that fits and must come
  // through exactly, not clamped.
  EXPECT_EQ(saturating_trunc(9.2233720368547748e18), 9223372036854774784);
}

}  // namespace
}  // namespace broker_core::contracts
