/*
 * Checks how a raw Dhan position becomes the row the rest of the backend reads, and how a catalog
 * instrument becomes the client's instrument record and descriptor. A position passes its checks
 * in a fixed order, account, segment, security and then quantities, before amounts and prices are
 * worked out. The catalog is optional: its list is reached through a token index, and without a
 * hit the row has no instrument and a lot of 1. The clock is passed in so that the row's time can
 * be compared exactly.
 */
#include "dhan-backend/src/normalize/positions.h"
#include "dhan-backend/tests/fixtures.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dhan_backend::normalize {
namespace {

using nlohmann::json;

// 2026-03-05T04:07:09.5 UTC.
foundation::runtime::ManualClock clock_at_half_second() {
  using namespace std::chrono;
  // The half second is there so that the test sees the fraction in last_updated; a whole second is
  // written without one, as a later test shows.
  return foundation::runtime::ManualClock(
      foundation::runtime::SystemTime(sys_days(year(2026) / 3 / 5).time_since_epoch() + hours(4) +
                                      minutes(7) + seconds(9) + milliseconds(500)));
}

TEST(DhanPositions, ThePublishedPosition) {
  const json sample = tests::fixture_json("positions.json");
  ASSERT_TRUE(sample.is_array() && sample.size() == 1);
  const auto clock = clock_at_half_second();
  // No catalog is given, so the expected row has a null instrument and a market_lot of 1.
  const auto row = dhan_normalize_position(sample[0], "1000000009", {}, {}, clock);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->size(), 22U);
  // The written text fixes the types as well as the values: amounts keep their .0 and quantities
  // have none. The break-even is 133832 / 40 = 3345.8, and the token is 268435456 + 11536 =
  // 268446992.
  EXPECT_EQ(
      foundation::json::write(*row),
      R"({"account_id":"1000000009","bep":3345.8,"buy_amount":133832.0,"buy_avg":3345.8,)"
      R"("buy_qty":40,"entry_price":3215.0,"exchange_instrument_id":268446992,)"
      R"("exchange_segment":"NSE","instrument":null,"last_updated":"2026-03-05T04:07:09.500+00:00",)"
      R"("market_lot":1,"mtm":6122.0,"multiplier":1.0,"net_amount":133832.0,"net_qty":40,)"
      R"("product_type":"CNC","realized_mtm":0.0,"sell_amount":0.0,"sell_avg":0.0,)"
      R"("sell_qty":0,"trading_symbol":"TCS","unrealized_mtm":6122.0})");
  EXPECT_EQ(dhan_normalize_position(sample[0], "1000000003", {}, {}, clock).error(),
            "Dhan position belongs to another account");
}

// Builds an NSE_FNO position of client 9 from the text of its further members. The fixed part ends
// in a comma, so members must hold at least one member and no braces of its own.
json position(std::string_view members) {
  return tests::parse_json(
      R"({"dhanClientId":"9","exchangeSegment":"NSE_FNO","securityId":"35000",)" +
      std::string(members) + "}");
}

TEST(DhanPositions, LongFlatAndShortArithmetic) {
  struct Case {
    std::string members;
    double buy_amount, sell_amount, net_amount, bep, entry_price;
  };
  // First case: 150 * 100 = 15000 bought, 75 * 110 = 8250 sold, net amount 6750, break-even 6750 /
  // 75 = 90. A flat position has a break-even of 0 instead of a division by zero. The entry price
  // is a non-zero costPrice; failing that, the buy average when long and the sell average
  // otherwise. The last case repeats the first with numbers given as text.
  const std::vector<Case> cases = {
      {R"("buyQty":150,"sellQty":75,"netQty":75,"buyAvg":100,"sellAvg":110,"costPrice":0)", 15000.0,
       8250.0, 6750.0, 90.0, 100.0},
      {R"("buyQty":75,"sellQty":75,"netQty":0,"buyAvg":100,"sellAvg":110)", 7500.0, 8250.0, -750.0,
       0.0, 110.0},
      {R"("buyQty":0,"sellQty":50,"netQty":-50,"sellAvg":200,"costPrice":0)", 0.0, 10000.0,
       -10000.0, 200.0, 200.0},
      {R"("buyQty":0,"sellQty":50,"netQty":-50,"sellAvg":200,"costPrice":198.5)", 0.0, 10000.0,
       -10000.0, 200.0, 198.5},
      {R"("buyQty":"150","sellQty":75.0,"netQty":"+75","buyAvg":"100","sellAvg":110)", 15000.0,
       8250.0, 6750.0, 90.0, 100.0},
  };
  for (const auto& c : cases) {
    const auto row = dhan_normalize_position(position(c.members), "9", {}, {});
    ASSERT_TRUE(row.has_value()) << c.members << ": " << row.error();
    EXPECT_EQ(row->at("buy_amount"), c.buy_amount) << c.members;
    EXPECT_EQ(row->at("sell_amount"), c.sell_amount) << c.members;
    EXPECT_EQ(row->at("net_amount"), c.net_amount) << c.members;
    EXPECT_EQ(row->at("bep"), c.bep) << c.members;
    EXPECT_EQ(row->at("entry_price"), c.entry_price) << c.members;
    // An integer 90 would compare equal to 90.0, so the equality above does not show the type;
    // this line does.
    EXPECT_TRUE(row->at("bep").is_number_float()) << c.members;
  }
}

// Many of the inputs break several rules at once, and the text that comes back tells which check
// ran first.
TEST(DhanPositions, ChecksInOrderWithTheirTexts) {
  const std::string q = R"("buyQty":1,"sellQty":0,"netQty":1)";
  struct Case {
    std::string input;
    std::string error;
  };
  // The numeric client 9 passes as "9", and its bad segment is reported ahead of its bad security.
  // "0" and 268435456 parse as numbers but fall outside the id range, hence their own text. An
  // absent quantity is an error, never a zero.
  const std::vector<Case> cases = {
      {"5", "Dhan position belongs to another account"},
      {R"({"exchangeSegment":"NSE_FNO"})", "Dhan position belongs to another account"},
      {R"({"dhanClientId":"09"})", "Dhan position belongs to another account"},
      {R"({"dhanClientId":9,"exchangeSegment":"NSE_FO","securityId":"x"})",
       "Unsupported Dhan exchange segment"},
      {R"({"dhanClientId":"9","securityId":"1"})", "Unsupported Dhan exchange segment"},
      {R"({"dhanClientId":"9","exchangeSegment":"NSE_EQ","securityId":"35000.0"})",
       "Invalid Dhan position security"},
      {R"({"dhanClientId":"9","exchangeSegment":"NSE_EQ","securityId":"-1",)" + q + "}",
       "Invalid Dhan position security"},
      {R"({"dhanClientId":"9","exchangeSegment":"NSE_EQ","securityId":"0",)" + q + "}",
       "Invalid Dhan security ID"},
      {R"({"dhanClientId":"9","exchangeSegment":"NSE_EQ","securityId":"268435456"})",
       "Invalid Dhan security ID"},
      {R"({"dhanClientId":"9","exchangeSegment":"NSE_EQ","securityId":"1","sellQty":0,"netQty":0})",
       "Invalid whole quantity in Dhan response"},
      {R"({"dhanClientId":"9","exchangeSegment":"NSE_EQ","securityId":"1","buyQty":1.5})",
       "Invalid whole quantity in Dhan response"},
      {R"({"dhanClientId":"9","exchangeSegment":"NSE_EQ","securityId":"1","buyQty":1,)"
       R"("sellQty":0})",
       "Invalid whole quantity in Dhan response"},
      // Negative totals are refused before the net check.
      {R"({"dhanClientId":"9","exchangeSegment":"NSE_EQ","securityId":"1","buyQty":-1,)"
       R"("sellQty":0,"netQty":5})",
       "Negative cumulative Dhan position quantity"},
      {R"({"dhanClientId":"9","exchangeSegment":"NSE_EQ","securityId":"1","buyQty":150,)"
       R"("sellQty":75,"netQty":74})",
       "Dhan net position differs from its cumulative buy/sell quantities"},
  };
  for (const auto& c : cases) {
    const auto row = dhan_normalize_position(tests::parse_json(c.input), "9", {}, {});
    ASSERT_FALSE(row.has_value()) << c.input;
    EXPECT_EQ(row.error(), c.error) << c.input;
  }
  // A leading plus sign is accepted in a security id, while the minus sign and the decimal point
  // above are refused.
  EXPECT_TRUE(
      dhan_normalize_position(
          tests::parse_json(
              R"({"dhanClientId":"9","exchangeSegment":"NSE_EQ","securityId":"+35000",)" + q + "}"),
          "9", {}, {})
          .has_value());
}

TEST(DhanPositions, MultiplierMtmAndTheCatalogInstrument) {
  const std::string q = R"("buyQty":75,"sellQty":0,"netQty":75)";
  // 0, 0.5, an unreadable text and an absent member all end as 1.0; 25 is kept.
  for (const auto& [members, multiplier] :
       std::vector<std::pair<std::string, double>>{{q, 1.0},
                                                   {q + R"(,"multiplier":0)", 1.0},
                                                   {q + R"(,"multiplier":0.5)", 1.0},
                                                   {q + R"(,"multiplier":25)", 25.0},
                                                   {q + R"(,"multiplier":"abc")", 1.0}}) {
    const auto row = dhan_normalize_position(position(members), "9", {}, {});
    ASSERT_TRUE(row.has_value()) << members;
    EXPECT_EQ(row->at("multiplier"), multiplier) << members;
  }
  const auto mtm =
      dhan_normalize_position(position(q + R"(,"realizedProfit":"10.5")"), "9", {}, {});
  ASSERT_TRUE(mtm.has_value());
  // The profit is given as text and no unrealized figure is sent, so the total is 10.5 + 0 = 10.5.
  EXPECT_EQ(mtm->at("realized_mtm"), 10.5);
  EXPECT_EQ(mtm->at("unrealized_mtm"), 0.0);
  EXPECT_EQ(mtm->at("mtm"), 10.5);
  EXPECT_TRUE(mtm->at("trading_symbol").is_null());
  EXPECT_EQ(mtm->at("product_type"), "");

  // The record the catalog's token index holds for the token.
  catalog::Instrument other = tests::sample_option();
  other.token = 7;
  catalog::Instrument indexed = tests::sample_option();
  indexed.lot = 50;
  // Two records share the token, with lots 75 and 50. The expected lot of 50 shows that the index
  // leads to the later one, and that the list is not searched from its start.
  const std::vector<catalog::Instrument> list = {other, tests::sample_option(), indexed};
  const auto index = catalog::dhan_build_token_index(list);
  const auto row =
      dhan_normalize_position(position(q + R"(,"productType":"INTRADAY")"), "9", list, index);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->at("market_lot"), 50);
  // An index that does not hold the token: no instrument.
  const auto unindexed = dhan_normalize_position(position(q), "9", list, {});
  ASSERT_TRUE(unindexed.has_value());
  EXPECT_EQ(unindexed->at("market_lot"), 1);
  EXPECT_TRUE(unindexed->at("instrument").is_null());
  EXPECT_EQ(row->at("exchange_segment"), "NFO");
  // 536870912 + 35000, the same token the catalog record has; without this match the index lookup
  // would find nothing.
  EXPECT_EQ(row->at("exchange_instrument_id"), 536905912U);
  EXPECT_EQ(row->at("product_type"), "MIS");
  EXPECT_EQ(foundation::json::write(row->at("instrument")),
            R"({"expiry":"2027-01-28","instrumentType":"OPTIDX","optionType":"CE",)"
            R"("strike":23000.0,"underlying":"NIFTY"})");
  // Midnight exactly, so the time has no fraction to write.
  const auto whole_second = foundation::runtime::ManualClock(foundation::runtime::SystemTime(
      std::chrono::sys_days(std::chrono::year(2026) / 1 / 2).time_since_epoch()));
  EXPECT_EQ(
      dhan_normalize_position(position(q), "9", list, index, whole_second)->at("last_updated"),
      "2026-01-02T00:00:00+00:00");
}

TEST(DhanInstrumentViews, DescriptorAndMasterInstrument) {
  catalog::Instrument index;
  index.token = 13;
  index.security = 13;
  index.segment = "IDX_I";
  index.exchange = "NSE";
  index.symbol = "NIFTY";
  index.underlying = "NIFTY";
  index.kind = "INDEX";
  index.lot = 1;
  index.tick = 0.05;
  const auto m = dhan_kite_instrument(index);
  // The exchange's segment code IDX_I is replaced by INDICES, while the option further down keeps
  // NSE_FNO.
  EXPECT_EQ(m.segment, "INDICES");
  EXPECT_EQ(m.instrument_type, "INDEX");
  EXPECT_EQ(m.instrument_token, 13U);
  EXPECT_EQ(m.exchange, "NSE");
  EXPECT_FALSE(m.expiry || m.strike);
  EXPECT_EQ(foundation::json::write(instrument_descriptor_json(dhan_instrument_descriptor(index))),
            R"({"expiry":null,"instrumentType":"INDEX","optionType":"","strike":null,)"
            R"("underlying":"NIFTY"})");

  const auto option = dhan_kite_instrument(tests::sample_option());
  EXPECT_EQ(option.instrument_type, "CE");
  EXPECT_EQ(option.segment, "NSE_FNO");
  EXPECT_EQ(option.exchange_token, 35000U);
  EXPECT_EQ(option.tradingsymbol, "NIFTY-Jan2027-23000-CE");
  EXPECT_EQ(option.name, "NIFTY");
  EXPECT_EQ(option.last_price, 0.0);
  EXPECT_EQ(option.expiry, "2027-01-28");
  EXPECT_EQ(option.strike, 23000.0);
  EXPECT_EQ(option.tick_size, 0.05);
  EXPECT_EQ(option.lot_size, 75U);

  catalog::Instrument future = tests::sample_option();
  // An option type other than CE or PE does not become the instrument type; the record's kind
  // takes its place.
  future.option = "XX";
  future.kind = "FUTIDX";
  future.lot = 5'000'000'000;  // above 2^32
  const auto f = dhan_kite_instrument(future);
  EXPECT_EQ(f.instrument_type, "FUTIDX");
  // The lot field has 32 bits. The value is held at its maximum, 4294967295, where a plain cast
  // would wrap 5000000000 round to 705032704.
  EXPECT_EQ(f.lot_size, std::numeric_limits<std::uint32_t>::max());
  catalog::Instrument lower = tests::sample_option();
  lower.option = "ce";
  // The match on CE is case-sensitive, so "ce" falls back to the kind.
  EXPECT_EQ(dhan_kite_instrument(lower).instrument_type, "OPTIDX");

  catalog::Instrument odd = tests::sample_option();
  odd.strike = std::numeric_limits<double>::infinity();
  // An infinite strike cannot be written as a JSON number, so the descriptor leaves it out.
  EXPECT_FALSE(dhan_instrument_descriptor(odd).strike.has_value());
}

}  // namespace
}  // namespace dhan_backend::normalize
