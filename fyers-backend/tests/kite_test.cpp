// The Kite-style records of the Fyers data: the tick JSON and the catalog record as broker
// core's instrument.
#include "fyers-backend/src/market/kite.h"
#include "fyers-backend/tests/backend_rig.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace fyers_test {
namespace {

using broker_core::market::MasterInstrument;
using broker_core::market::Tick;

// Five of the members set here are numbers or flags that must show up, and the rest stay unset.
// Unset values are written as null and not left out, while the two depth sides become empty
// arrays. The text comparison also fixes the key order.
TEST(FyersKite, ATickHasItsTwentyOneKeysWithNullsAndEmptyDepth) {
  Tick t;
  t.instrument_token = 7;
  t.last_price = 101.5;
  t.tradable = true;
  t.mode = broker_core::market::TickMode::Full;
  t.volume = 1200;
  t.price_change = -3;
  const auto j = fyers_backend::market::fyers_tick_json(t);
  EXPECT_EQ(foundation::json::write(j),
            R"({"instrument_token":7,"last_price":101.5,"tradable":true,"mode":"full",)"
            R"("last_quantity":null,"average_price":null,"volume":1200,"total_buy":null,)"
            R"("total_sell":null,"open":null,"high":null,"low":null,"close":null,)"
            R"("price_change":-3,"last_trade_time":null,"exchange_timestamp":null,"oi":null,)"
            R"("oi_high":null,"oi_low":null,"buy":[],"sell":[]})");
  EXPECT_EQ(j.size(), 21u);
}

TEST(FyersKite, CatalogRecordsBecomeKiteInstruments) {
  Instrument index;
  index.token = 26000;
  index.security = 26000;
  index.segment = "IDX_I";
  index.exchange = "NSE";
  index.symbol = "NSE:NIFTY50-INDEX";
  index.underlying = "NIFTY";
  index.kind = "INDEX";
  index.lot = 1;
  index.tick = 0.05;
  // The helper builds an option, so the kind is changed and the strike of 0.0 is removed.
  // Otherwise the future would carry a strike of zero instead of none.
  auto future = option_record(40, "BANKNIFTY", "2026-03-26", 0.0, "");
  future.kind = "FUT";
  future.strike.reset();
  // The expected type is "INDEX" or "FUT" for those kinds, but for an option it is the side, "CE"
  // or "PE". The index goes to the segment "INDICES" and the other three to "NSE_FO".
  const struct {
    Instrument record;
    std::string type;
    std::string segment;
  } cases[] = {
      {index, "INDEX", "INDICES"},
      {future, "FUT", "NSE_FO"},
      {option_record(41, "NIFTY", "2026-03-05", 22500, "CE"), "CE", "NSE_FO"},
      {option_record(42, "NIFTY", "2026-03-05", 22500, "PE"), "PE", "NSE_FO"},
  };
  for (const auto& c : cases) {
    const auto m = fyers_backend::market::fyers_kite_instrument(c.record);
    // The whole instrument is compared, so a member filled from the wrong source fails the test.
    // The literal 0.0 is the one value that comes neither from the record nor from the table. The
    // plain cast of the lot is enough here because these lots are small.
    EXPECT_EQ(m, (MasterInstrument{c.record.token, c.record.security, c.record.symbol,
                                   c.record.underlying, 0.0, c.record.expiry, c.record.strike,
                                   c.record.tick, static_cast<std::uint32_t>(c.record.lot), c.type,
                                   c.segment, c.record.exchange}))
        << c.record.symbol;
  }
}

// The catalog holds a signed 64-bit lot and the instrument an unsigned 32-bit one, so values
// outside the range must stop at its ends. A plain cast would wrap: -1 would become 4294967295,
// and 4294967296 would become 0, where 0 and 4294967295 are expected.
TEST(FyersKite, ALotOutsideThirtyTwoBitsSaturates) {
  const struct {
    std::int64_t lot;
    std::uint32_t lot_size;
  } cases[] = {
      {-1, 0},
      {0, 0},
      {75, 75},
      {4'294'967'295, 4'294'967'295u},
      {4'294'967'296, 4'294'967'295u},
      {std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const auto& c : cases) {
    auto record = option_record(41, "NIFTY", "2026-03-05", 22500);
    record.lot = c.lot;
    EXPECT_EQ(fyers_backend::market::fyers_kite_instrument(record).lot_size, c.lot_size) << c.lot;
  }
}

}  // namespace
}  // namespace fyers_test
