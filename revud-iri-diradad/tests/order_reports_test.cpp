// The order feed's frames read into order and position reports, from the published samples and
// the frame rules.
#include "revud-iri-diradad/src/trading/feed/client.h"
#include "revud-iri-diradad/src/trading/orders/reports.h"

#include "testing/fakes/kotak/fake_kotak.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace {

namespace fk = testing::fakes::kotak;
using namespace revud_iri_diradad::trading;
using feed::client::kotak_parse_order_feed_message;
using feed::client::OrderUpdate;
using feed::client::PositionUpdate;
using nlohmann::json;

// Empty both for a frame that does not read and for one that reads as a position, so a failed
// check does not say which of the two it was.
std::optional<orders::OrderData> order_of(const std::string& text) {
  auto event = kotak_parse_order_feed_message(text);
  if (!event || !std::holds_alternative<OrderUpdate>(*event)) return std::nullopt;
  return std::get<OrderUpdate>(*event).data;
}

// The counterpart for positions: an order frame gives an empty result here.
std::optional<orders::PositionData> position_of(const std::string& text) {
  auto event = kotak_parse_order_feed_message(text);
  if (!event || !std::holds_alternative<PositionUpdate>(*event)) return std::nullopt;
  return std::get<PositionUpdate>(*event).data;
}

TEST(OrderReports, PublishedOrderSampleReadsEveryField) {
  auto order = order_of(fk::fixture("order_feed_order.json"));
  ASSERT_TRUE(order);
  EXPECT_EQ(order->nOrdNo, "260216000308219");
  EXPECT_EQ(order->exOrdId, "1100000049435826");
  EXPECT_EQ(order->ordSt, "complete");
  // Prices stay texts, so "35.88" goes through without rounding, while quantities are read as
  // integers.
  EXPECT_EQ(order->avgPrc, "35.88");
  EXPECT_EQ(order->qty, 1);
  EXPECT_EQ(order->fldQty, 1);
  EXPECT_EQ(order->unFldSz, 0);
  EXPECT_EQ(order->trnsTp, "B");
  EXPECT_EQ(order->prcTp, "MKT");
  EXPECT_EQ(order->prod, "NRML");
  EXPECT_EQ(order->exSeg, "nse_cm");
  EXPECT_EQ(order->sym, "ITBEES");
  EXPECT_EQ(order->trdSym, "ITBEES-EQ");
  EXPECT_EQ(order->tok, "14428");
  EXPECT_EQ(order->ordDtTm, "16-Feb-2026 12:29:31");
  // The same instant as boeSec below, in nanoseconds: 1739688571 * 1000000000. It needs a 64-bit
  // integer, as a double could not hold every value of that size exactly.
  EXPECT_EQ(order->updRecvTm, 1739688571000000000);
  EXPECT_EQ(order->boeSec, 1739688571);
  EXPECT_EQ(order->exCfmTm, "16-Feb-2026 12:29:32");
  // Fields the sample leaves without a value stay absent instead of turning into "" or 0.
  EXPECT_FALSE(order->prc);
  EXPECT_FALSE(order->trgPrc);
  EXPECT_FALSE(order->rejRsn);
  // The frame does not bring the instrument; it is added after reading, by whoever has the
  // registry.
  EXPECT_FALSE(order->instrument);
}

TEST(OrderReports, PublishedPositionSampleReadsAsTexts) {
  auto position = position_of(fk::fixture("order_feed_position.json"));
  ASSERT_TRUE(position);
  // Thirteen values in the order of the struct's fields, so moving a field breaks this list.
  // Quantities and flags are texts here too: "1" and "true", not 1 and true.
  const orders::PositionData expected{"XX1X1",
                                      "ITBEES",
                                      "nse_cm",
                                      "NRML",
                                      "1",
                                      "0",
                                      "35.88",
                                      "0.00",
                                      "true",
                                      "true",
                                      "1",
                                      "1",
                                      "2026/02/16 12:29:31"};
  EXPECT_EQ(*position, expected);
}

TEST(OrderReports, FrameAndFieldRules) {
  struct Case {
    const char* text;
    const char* expect;  // "order", "position" or "none"
  };
  // One field of the wrong kind drops the whole frame: the text "5" and the fraction form 50.0 are
  // no integers, and the number 26000 is no text. Integers go up to 9223372036854775807, the
  // largest signed 64-bit value; one more is refused. Extra keys do no harm, the type must match
  // in lower case, and an empty data object is a valid report with all fields absent.
  const Case cases[] = {
      {R"({"type":"order","data":{"nOrdNo":"1","qty":5}})", "order"},
      {R"({"type":"order","data":{"nOrdNo":"1","qty":"5"}})", "none"},
      {R"({"type":"order","data":{"qty":50.0}})", "none"},
      {R"({"type":"order","data":{"tok":26000}})", "none"},
      {R"({"type":"order","data":{"qty":9223372036854775807}})", "order"},
      {R"({"type":"order","data":{"qty":9223372036854775808}})", "none"},
      {R"({"type":"order","data":{"qty":-3}})", "order"},
      {R"({"type":"order","data":{"nOrdNo":"1","cnlQty":"x","vldt":3}})", "order"},
      {R"({"type":"order","data":"x"})", "none"},
      {R"({"type":"order","data":null})", "none"},
      {R"({"type":"trade","data":{}})", "none"},
      {R"({"type":"order"})", "none"},
      {R"({"type":"ORDER","data":{}})", "none"},
      {R"({"type":"Order","data":{}})", "none"},
      {R"({"type":5,"data":{}})", "none"},
      {R"(["order",{}])", "none"},
      {"not json at all", "none"},
      {"", "none"},
      {R"({"type":"position","data":{"flBuyQty":75}})", "none"},
      {R"({"type":"position","data":{"flBuyQty":"75","extra":1}})", "position"},
      {R"({"type":"position","data":{"posFlg":true}})", "none"},
      {R"({"type":"position","data":{}})", "position"},
      {R"({"type":"order","data":{}, "other":[1]})", "order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto event = kotak_parse_order_feed_message(c.text);
    // A frame that reads and is not an order is taken to be a position; a third kind of event
    // would need its own branch here.
    const std::string got = !event                                        ? "none"
                            : std::holds_alternative<OrderUpdate>(*event) ? "order"
                                                                          : "position";
    EXPECT_EQ(got, c.expect);
  }
}

TEST(OrderReports, NullAndMissingLeaveFieldsAbsent) {
  auto order = order_of(R"({"type":"order","data":{"nOrdNo":"2401","qty":50,"fldQty":null}})");
  ASSERT_TRUE(order);
  // Built from an empty report, so the comparison covers every other field as well: a null fldQty
  // and the fields not mentioned must all end up absent.
  orders::OrderData expected;
  expected.nOrdNo = "2401";
  expected.qty = 50;
  EXPECT_EQ(*order, expected);
}

// Null is accepted in a place of any kind, so a test has to fill just the places it cares about.
json order_array(std::size_t n) {
  json values = json::array();
  for (std::size_t i = 0; i < n; ++i) values.push_back(nullptr);
  return values;
}

// Data may also come as an array, where the place alone decides the field: 0 is the order number,
// 4 the quantity, 12 the trading symbol and 20, the last, the reject reason.
TEST(OrderReports, ArrayDataReadsByPosition) {
  auto values = order_array(21);
  values[0] = "77";
  values[4] = 25;
  values[12] = "NIFTY25DEC24000CE";
  values[20] = "RMS rejected";
  // The braces make an object because each inner pair starts with a text; nlohmann::json would
  // otherwise build an array from them.
  auto order = order_of(json{{"type", "order"}, {"data", values}}.dump());
  ASSERT_TRUE(order);
  EXPECT_EQ(order->nOrdNo, "77");
  EXPECT_EQ(order->qty, 25);
  EXPECT_EQ(order->trdSym, "NIFTY25DEC24000CE");
  EXPECT_EQ(order->rejRsn, "RMS rejected");
  EXPECT_FALSE(order->exOrdId);

  // The length must be exactly 21. An empty array is refused although an empty object is accepted,
  // since names may be left out but places may not.
  for (std::size_t n : {20u, 22u, 0u}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(order_of(json{{"type", "order"}, {"data", order_array(n)}}.dump()));
  }
  // The kind of each value counts here as well: the text "25" in the quantity's place refuses the
  // whole array.
  auto wrong = order_array(21);
  wrong[4] = "25";
  EXPECT_FALSE(order_of(json{{"type", "order"}, {"data", wrong}}.dump()));

  json position = json::array();
  // Each place holds its own index as text, so the first and the last field show at once whether
  // the places have shifted: "0" and "12".
  for (int i = 0; i < 13; ++i) position.push_back(std::to_string(i));
  auto pos = position_of(json{{"type", "position"}, {"data", position}}.dump());
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->actId, "0");
  EXPECT_EQ(pos->hsUpTm, "12");
  // A fourteenth value makes the array too long, and the report is refused instead of cut short.
  position.push_back("13");
  EXPECT_FALSE(position_of(json{{"type", "position"}, {"data", position}}.dump()));
}

TEST(OrderReports, WrittenFormHasAll21KeysAndInstrumentOnlyWhenPresent) {
  orders::OrderData order;
  order.nOrdNo = "9";
  order.qty = 75;
  auto written = orders::order_data_json(order);
  // All 21 keys are written though just two fields are set, so a reader of the JSON can count on
  // each key being there.
  ASSERT_EQ(written.size(), 21u);
  EXPECT_EQ(written["nOrdNo"], "9");
  EXPECT_EQ(written["qty"], 75);
  EXPECT_TRUE(written["rejRsn"].is_null());
  EXPECT_FALSE(written.contains("instrument"));

  // The values go in by place: strike, option type, expiry, underlying, instrument type.
  order.instrument = revud_iri_diradad::market::routes::InstrumentDescriptor{
      24000.0, "CE", "2025-12-30", "NIFTY", "OPTIDX"};
  written = orders::order_data_json(order);
  // The instrument is a 22nd key on top of the 21, not a replacement for one of them.
  ASSERT_EQ(written.size(), 22u);
  EXPECT_EQ(written["instrument"], json::parse(R"({"strike":24000.0,"optionType":"CE",
      "expiry":"2025-12-30","underlying":"NIFTY","instrumentType":"OPTIDX"})"));
  // What is written reads back as the same report, the instrument aside.
  auto again = orders::read_order_data(json::parse(written.dump()));
  ASSERT_TRUE(again);
  // Reading back does not restore the instrument, so it is cleared here before the two reports are
  // compared.
  order.instrument.reset();
  EXPECT_EQ(*again, order);
}

}  // namespace
