// The Kotak position row's JSON form: keys in byte order, absent values left out, numbers kept
// in their kinds, and the time in its "Z" form.
#include "revud-iri-diradad/src/market/routes/position.h"

#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

namespace {

using namespace revud_iri_diradad::market::routes;
namespace fjson = foundation::json;

// Builds a row whose mtm, realized_mtm, unrealized_mtm and instrument stay unset, so a test adds
// just the optional values it is about. The amounts agree with each other: 150 at 100.0 is
// 15000.0, 75 at 120.5 is 9037.5, the difference is 5962.5, and spread over the net 75 that gives
// the bep of 79.5.
PositionRow base_row() {
  PositionRow r;
  r.account_id = "YX1AB";
  r.trading_symbol = "NIFTY25MAR22000CE";
  r.exchange_segment = "nse_fo";
  r.exchange_instrument_id = 43210;
  r.instrument_token = "43210";
  r.product_type = "NRML";
  r.market_lot = 75;
  r.multiplier = 1;
  r.buy_qty = 150;
  r.buy_avg = 100.0;
  r.sell_qty = 75;
  r.sell_avg = 120.5;
  r.net_qty = 75;
  r.buy_amount = 15000.0;
  r.sell_amount = 9037.5;
  r.net_amount = 5962.5;
  r.bep = 79.5;
  // The dereference relies on the literal parsing; a malformed time here would leave no value to
  // read.
  r.last_updated = *foundation::time::parse_rfc3339("2026-01-05T09:16:04Z");
  r.entry_price = 79.5;
  r.entry_quantity = 75;
  return r;
}

// Collects keys in iteration order. A default nlohmann::json object is a sorted map, so this order
// is the byte order, whatever order the keys were inserted in.
std::vector<std::string> keys(const nlohmann::json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(PositionRowJson, AbsentValuesLeaveTheirKeysOutAndEveryKeyIsWrittenInByteOrder) {
  PositionRow r = base_row();
  // The whole text is pinned, so a double has to keep its fraction (15000.0) while an integer has
  // none (150), and no stray key can slip in.
  EXPECT_EQ(fjson::write(kotak_position_row_json(r)),
            R"({"account_id":"YX1AB","bep":79.5,"buy_amount":15000.0,"buy_avg":100.0,)"
            R"("buy_qty":150,"entry_price":79.5,"exchange_instrument_id":43210,)"
            R"("exchange_segment":"nse_fo","instrument_token":"43210",)"
            R"("last_updated":"2026-01-05T09:16:04Z","market_lot":75,"multiplier":1,)"
            R"("net_amount":5962.5,"net_qty":75,"product_type":"NRML","sell_amount":9037.5,)"
            R"("sell_avg":120.5,"sell_qty":75,"trading_symbol":"NIFTY25MAR22000CE"})");
  // Nineteen keys are the 23 of the full row below less the four optional ones.
  EXPECT_EQ(kotak_position_row_json(r).size(), 19u);

  r.unrealized_mtm = -12.25;
  r.realized_mtm = 1500.0;
  r.mtm = 1487.75;
  // The initialiser is positional: strike, option type, expiry, underlying, instrument type. The
  // JSON sorts its keys, so the two orders differ.
  r.instrument = InstrumentDescriptor{22000.0, "CE", "27MAR2025", "NIFTY", "OPTIDX"};
  const auto full = kotak_position_row_json(r);
  // Two neighbours show the byte order: "instrument" comes before the longer "instrument_token" it
  // is a prefix of, and "mtm" comes before "multiplier" because t sorts below u.
  EXPECT_EQ(keys(full), (std::vector<std::string>{"account_id",
                                                  "bep",
                                                  "buy_amount",
                                                  "buy_avg",
                                                  "buy_qty",
                                                  "entry_price",
                                                  "exchange_instrument_id",
                                                  "exchange_segment",
                                                  "instrument",
                                                  "instrument_token",
                                                  "last_updated",
                                                  "market_lot",
                                                  "mtm",
                                                  "multiplier",
                                                  "net_amount",
                                                  "net_qty",
                                                  "product_type",
                                                  "realized_mtm",
                                                  "sell_amount",
                                                  "sell_avg",
                                                  "sell_qty",
                                                  "trading_symbol",
                                                  "unrealized_mtm"}));
  const std::string text = fjson::write(full);
  EXPECT_NE(text.find(R"("instrument":{"expiry":"27MAR2025","instrumentType":"OPTIDX",)"
                      R"("optionType":"CE","strike":22000.0,"underlying":"NIFTY"})"),
            std::string::npos)
      << text;
  // The opening quote in the pattern keeps it from matching inside realized_mtm or unrealized_mtm.
  EXPECT_NE(text.find(R"("mtm":1487.75,)"), std::string::npos) << text;
  // base_row sets entry_quantity to 75, yet the field is never written; entry_price is the one of
  // the pair that has a key.
  EXPECT_EQ(text.find("entry_quantity"), std::string::npos) << text;
}

TEST(PositionRowJson, NumbersKeepTheirKindsSignsAndNullForNonFinite) {
  PositionRow r = base_row();
  // Zero is a present value, so the key must appear; a check on the number instead of on the
  // optional would drop it.
  r.mtm = 0.0;
  r.net_qty = -75;
  // JSON has no NaN or infinity. Such values become null and keep their key, unlike an absent
  // optional, whose key goes away.
  r.bep = std::numeric_limits<double>::quiet_NaN();
  r.sell_avg = std::numeric_limits<double>::infinity();
  const std::string text = fjson::write(kotak_position_row_json(r));
  EXPECT_NE(text.find(R"("mtm":0.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("net_qty":-75,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("bep":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sell_avg":null,)"), std::string::npos) << text;
  EXPECT_EQ(text.find("realized_mtm"), std::string::npos) << text;

  r.mtm.reset();
  // The bare word can be searched here because the realized and unrealized values are unset as
  // well, so none of the three keys may remain.
  EXPECT_EQ(fjson::write(kotak_position_row_json(r)).find("mtm"), std::string::npos);
}

TEST(PositionRowJson, LastUpdatedHasTheShortestExactFractionAndZ) {
  // The fraction is written with none, three, six or nine digits, whichever is the first to hold
  // the value exactly: .5 becomes .500. An offset is converted to UTC, so 14:46:04.512 at +05:30
  // becomes 09:16:04.512Z.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-05T09:16:04Z", "2026-01-05T09:16:04Z"},
      {"2026-01-05T09:16:04.5Z", "2026-01-05T09:16:04.500Z"},
      {"2026-01-05T09:16:04.123456Z", "2026-01-05T09:16:04.123456Z"},
      {"2026-01-05T09:16:04.000000001Z", "2026-01-05T09:16:04.000000001Z"},
      {"2026-01-05T14:46:04.512+05:30", "2026-01-05T09:16:04.512Z"},
  };
  for (auto [given, written] : cases) {
    PositionRow r = base_row();
    r.last_updated = *foundation::time::parse_rfc3339(given);
    EXPECT_EQ(kotak_position_row_json(r)["last_updated"], written) << given;
  }
}

TEST(PositionRowJson, DescriptorOfACashInstrumentAndNoDescriptor) {
  // Zero and empty strings are plain values in a descriptor, so its five keys are all written.
  const InstrumentDescriptor cash{0.0, "", "", "RELIANCE", "EQUITY"};
  EXPECT_EQ(fjson::write(kotak_instrument_descriptor_json(cash)),
            R"({"expiry":"","instrumentType":"EQUITY","optionType":"","strike":0.0,)"
            R"("underlying":"RELIANCE"})");
  // The _to_json form also takes an absent descriptor, which it turns into a JSON null instead of
  // an empty object.
  EXPECT_EQ(kotak_instrument_descriptor_to_json(cash), kotak_instrument_descriptor_json(cash));
  EXPECT_EQ(fjson::write(kotak_instrument_descriptor_to_json(std::nullopt)), "null");
  const InstrumentDescriptor odd{std::numeric_limits<double>::infinity(), "PE", "", "", "IO"};
  EXPECT_NE(fjson::write(kotak_instrument_descriptor_json(odd)).find(R"("strike":null)"),
            std::string::npos);
}

TEST(PositionRowJson, RowsAreAnArrayInListOrder) {
  std::vector<PositionRow> rows{base_row(), base_row()};
  // The second row is made different so that swapped rows would be noticed.
  rows[1].trading_symbol = "SECOND";
  rows[1].net_qty = -75;
  const auto array = kotak_position_rows_json(rows);
  ASSERT_TRUE(array.is_array());
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0], kotak_position_row_json(rows[0]));
  EXPECT_EQ(array[1]["trading_symbol"], "SECOND");
  EXPECT_EQ(kotak_position_rows_to_json(rows), array);
  // An empty list stays an array and does not become null.
  EXPECT_EQ(fjson::write(kotak_position_rows_json({})), "[]");
}

}  // namespace
