// The tick record: every mode's text, in the JSON form too, and the record staying plain data.
#include "broker-core/src/market/tick.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

namespace broker_core::market {
namespace {

static_assert(std::is_trivially_copyable_v<Tick>);

TEST(TickMode, EveryModeHasItsText) {
  struct Case {
    TickMode mode;
    const char* text;
  };
  for (const Case c :
       {Case{TickMode::Ltp, "ltp"}, Case{TickMode::Quote, "quote"}, Case{TickMode::Full, "full"},
        Case{TickMode::DhanIndex, "1"}, Case{TickMode::DhanTicker, "2"},
        Case{TickMode::DhanQuote, "4"}, Case{TickMode::DhanOpenInterest, "5"},
        Case{TickMode::DhanPreviousClose, "6"}, Case{TickMode::DhanFull, "8"},
        Case{TickMode::Depth, "depth"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tick_mode_text(c.mode), c.text);
    const Tick tick{.instrument_token = 536905912, .last_price = 1.5, .mode = c.mode};
    EXPECT_EQ(tick_json(tick)["mode"].get<std::string>(), c.text);
  }
}

TEST(TickMode, KitesModesKeepTheirValues) {
  // Kite's modes are the first three values, so code that counts them is unchanged.
  EXPECT_EQ(static_cast<int>(TickMode::Ltp), 0);
  EXPECT_EQ(static_cast<int>(TickMode::Quote), 1);
  EXPECT_EQ(static_cast<int>(TickMode::Full), 2);
  EXPECT_EQ(Tick{}.mode, TickMode::Ltp);
}

}  // namespace
}  // namespace broker_core::market
