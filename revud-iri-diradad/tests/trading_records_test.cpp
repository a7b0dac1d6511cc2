// The Kotak order enumerations as their texts, and the order numbers and error texts picked out
// of the per-leg results of a batch.
#include "revud-iri-diradad/src/trading/orders/enums.h"
#include "revud-iri-diradad/src/trading/orders/results.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fjson = foundation::json;
using namespace revud_iri_diradad::trading::orders;
using nlohmann::json;

// Decodes `text` as E and writes the value back, or yields the refusal's text.
template <class E>
std::string round_trip(const std::string& text) {
  // `text` is JSON, so an enum's text has to come in its quotes. A refused value returns here,
  // which keeps the dereference of `v` below from running on an error.
  auto v = fjson::decode<E>(text);
  if (!v) return "refused: " + v.error().text();
  // Writing goes through a json value, so the result is JSON text again, quotes included, and can
  // be compared with the input as it stands.
  return fjson::write(json(*v));
}

// Each value has `text` as its text, is read from it (as text and as a JSON string) and written
// as it.
template <class E>
void expect_texts(std::initializer_list<std::pair<E, std::string>> values,
                  std::optional<E> (*from_text)(std::string_view)) {
  // Each pair is checked in four ways, so a text changed on one path but not on another shows up:
  // enum to text, text to enum, JSON to enum, and JSON to enum and back. For OrderType::Limit
  // these give L, Limit, Limit and the quoted "L".
  for (const auto& [value, text] : values) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kotak_enum_text(value), text);
    // `from_text` yields an optional, and an empty one compares unequal to any value, so an
    // unknown text fails the check without being dereferenced.
    EXPECT_EQ(from_text(text), value);
    EXPECT_EQ(fjson::decode<E>(fjson::quote(text)), value);
    EXPECT_EQ(round_trip<E>(fjson::quote(text)), fjson::quote(text));
  }
}

// The lists are written out by hand: a value added to one of these enums is not covered until its
// pair is added here.
TEST(KotakOrderEnums, EachValueReadsAndWritesAsItsOneText) {
  expect_texts<OrderType>({{OrderType::Market, "MKT"},
                           {OrderType::Limit, "L"},
                           {OrderType::StopLoss, "SL"},
                           {OrderType::StopLossMarket, "SL-M"}},
                          &kotak_order_type_from_text);
  expect_texts<ProductType>(
      {{ProductType::Cnc, "CNC"}, {ProductType::Mis, "MIS"}, {ProductType::Nrml, "NRML"}},
      &kotak_product_type_from_text);
  expect_texts<TransactionType>({{TransactionType::Buy, "B"}, {TransactionType::Sell, "S"}},
                                &kotak_transaction_type_from_text);
  expect_texts<ExchangeSegment>({{ExchangeSegment::NseCm, "nse_cm"},
                                 {ExchangeSegment::BseCm, "bse_cm"},
                                 {ExchangeSegment::NseFo, "nse_fo"},
                                 {ExchangeSegment::BseFo, "bse_fo"},
                                 {ExchangeSegment::McxFo, "mcx_fo"}},
                                &kotak_exchange_segment_from_text);
}

// Reading is by exact text: case matters, long forms such as LIMIT or BUY are no aliases, and a
// trailing blank is not trimmed. The column is that of the value's last character: "mkt" with its
// quotes is five characters long, hence column 5.
TEST(KotakOrderEnums, OtherSpellingsAreRefusedNamingTheTexts) {
  struct Case {
    std::string text;
    // A pointer to one instance of round_trip per enum lets rows for four different types share
    // one table.
    std::string (*read)(const std::string&);
    const char* expect;
  };
  // The wording follows the number of texts: two are joined as `B` or `S`, longer sets are listed
  // after "one of". A value that is not a string is refused by its type, with no list of texts.
  const Case cases[] = {
      {R"("mkt")", &round_trip<OrderType>,
       "refused: unknown variant `mkt`, expected one of `MKT`, `L`, `SL`, `SL-M` at line 1 column "
       "5"},
      {R"("LIMIT")", &round_trip<OrderType>,
       "refused: unknown variant `LIMIT`, expected one of `MKT`, `L`, `SL`, `SL-M` at line 1 "
       "column 7"},
      {R"("MARKET")", &round_trip<OrderType>,
       "refused: unknown variant `MARKET`, expected one of `MKT`, `L`, `SL`, `SL-M` at line 1 "
       "column 8"},
      {R"("nrml")", &round_trip<ProductType>,
       "refused: unknown variant `nrml`, expected one of `CNC`, `MIS`, `NRML` at line 1 column 6"},
      {R"("BUY")", &round_trip<TransactionType>,
       "refused: unknown variant `BUY`, expected `B` or `S` at line 1 column 5"},
      {R"("b")", &round_trip<TransactionType>,
       "refused: unknown variant `b`, expected `B` or `S` at line 1 column 3"},
      {R"("NSE_FO")", &round_trip<ExchangeSegment>,
       "refused: unknown variant `NSE_FO`, expected one of `nse_cm`, `bse_cm`, `nse_fo`, "
       "`bse_fo`, `mcx_fo` at line 1 column 8"},
      {R"("NFO")", &round_trip<ExchangeSegment>,
       "refused: unknown variant `NFO`, expected one of `nse_cm`, `bse_cm`, `nse_fo`, `bse_fo`, "
       "`mcx_fo` at line 1 column 5"},
      {R"("nse_fo ")", &round_trip<ExchangeSegment>,
       "refused: unknown variant `nse_fo `, expected one of `nse_cm`, `bse_cm`, `nse_fo`, "
       "`bse_fo`, `mcx_fo` at line 1 column 9"},
      {"1", &round_trip<OrderType>,
       "refused: invalid type: integer `1`, expected a string at line 1 column 1"},
      {"null", &round_trip<TransactionType>,
       "refused: invalid type: null, expected a string at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.expect);
  }
  // The plain text functions report a refusal as an empty optional, without a message. The empty
  // text is refused like any other unknown one.
  EXPECT_FALSE(kotak_order_type_from_text("mkt"));
  EXPECT_FALSE(kotak_product_type_from_text("Nrml"));
  EXPECT_FALSE(kotak_transaction_type_from_text("SELL"));
  EXPECT_FALSE(kotak_exchange_segment_from_text(""));
}

TEST(KotakBatchResults, OrderNumbersAndErrorTexts) {
  // Both functions run on each result, so a row also states which of the two must stay empty.
  // nullopt means no text at all, unlike "", which is an error text that happens to be empty.
  struct Case {
    const char* result;
    std::optional<std::string> number;
    std::optional<std::string> error;
  };
  // A number needs success to be true and a JSON string under nOrdNo; the number 9 is not turned
  // into "9". An error text needs success to be false and a string under error. So a failed result
  // gives no number even if it carries nOrdNo "7", and a successful one gives no error text even
  // if it carries "x".
  const Case cases[] = {
      {R"({"success":true,"data":{"data":{"nOrdNo":"9"}}})", "9", std::nullopt},
      {R"({"success":true,"data":{"nOrdNo":9}})", std::nullopt, std::nullopt},
      {R"({"success":false,"error":"x"})", std::nullopt, "x"},
      {R"({"success":true,"data":{"nOrdNo":"7"}})", "7", std::nullopt},
      // The inner reply first; without a text there, the outer one.
      {R"({"success":true,"data":{"nOrdNo":"7","data":{"nOrdNo":"8"}}})", "8", std::nullopt},
      {R"({"success":true,"data":{"nOrdNo":"7","data":{"nOrdNo":8}}})", "7", std::nullopt},
      {R"({"success":true,"data":{"nOrdNo":"7","data":"8"}})", "7", std::nullopt},
      {R"({"success":true,"data":{"data":{}}})", std::nullopt, std::nullopt},
      // Only the JSON value true or false counts as the outcome.
      {R"({"success":"true","data":{"nOrdNo":"7"}})", std::nullopt, std::nullopt},
      {R"({"success":1,"data":{"nOrdNo":"7"}})", std::nullopt, std::nullopt},
      {R"({"data":{"nOrdNo":"7"}})", std::nullopt, std::nullopt},
      {R"({"success":false,"data":{"nOrdNo":"7"},"error":{"text":"x"}})", std::nullopt,
       std::nullopt},
      {R"({"success":0,"error":"x"})", std::nullopt, std::nullopt},
      {R"({"success":true,"error":"x","data":{"nOrdNo":"5"}})", "5", std::nullopt},
      {R"({"success":false,"error":""})", std::nullopt, ""},
      {R"(["success",true])", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // json::parse throws on malformed text, so each row has to be valid JSON. The array and null
    // are valid without being objects, and must yield nothing rather than throw.
    const auto r = json::parse(c.result);
    EXPECT_EQ(result_order_number(r), c.number);
    EXPECT_EQ(result_error_text(r), c.error);
  }
}

TEST(KotakBatchResults, CollectorsKeepResultOrderAndSkipTheRest) {
  const std::vector<json> results = {
      json::parse(R"({"success":true,"data":{"data":{"nOrdNo":"31"}}})"),
      json::parse(R"({"success":false,"error":"RMS: margin exceeds"})"),
      json::parse(R"({"success":true,"data":{"nOrdNo":32}})"),
      json::parse(R"({"success":true,"data":{"nOrdNo":"33"}})"),
      json::parse(R"({"success":false})"),
      json::parse(R"({"success":false,"error":"Invalid token"})"),
  };
  // Of the six results two give a number: 32 is not a string, and the failures have none. The list
  // is shorter than its input, so a position in it does not tell which leg it belongs to.
  EXPECT_EQ(kotak_batch_order_numbers(results), (std::vector<std::string>{"31", "33"}));
  // The fifth result failed without an error text and is left out, not given an empty entry.
  EXPECT_EQ(kotak_batch_error_texts(results),
            (std::vector<std::string>{"RMS: margin exceeds", "Invalid token"}));
  EXPECT_TRUE(kotak_batch_order_numbers({}).empty());
  EXPECT_TRUE(kotak_batch_error_texts({}).empty());
}

}  // namespace
