// The instrument cache: rows read back exactly as stored (absent expiry and strike, empty and
// long texts), emplace keeping a present row, replacement, the key apart from the row's token,
// growth over many rows with Kite-like tokens, walking, clear and swap.
#include "broker-core/src/market/instrument_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace broker_core::market {
namespace {

MasterInstrument option_row(std::uint32_t token) {
  return {.instrument_token = token,
          .exchange_token = token >> 8,
          .tradingsymbol = "NIFTY27JAN" + std::to_string(token) + "CE",
          .name = "NIFTY",
          .last_price = 12.5,
          .expiry = "2027-01-27",
          .strike = 24000.0,
          .tick_size = 0.05,
          .lot_size = 75,
          .instrument_type = "CE",
          .segment = "NFO-OPT",
          .exchange = "NFO"};
}

MasterInstrument equity_row(std::uint32_t token) {
  MasterInstrument r = option_row(token);
  r.exchange_token = 3;
  r.tradingsymbol = "RELIANCE";
  r.name = "RELIANCE INDUSTRIES LIMITED, A COMPANY WITH A LONG NAME";
  r.last_price = 0.0;
  r.expiry.reset();
  r.strike.reset();
  r.lot_size = 1;
  r.instrument_type = "EQ";
  r.segment = r.exchange = "NSE";
  return r;
}

TEST(InstrumentCache, RowsReadBackAsStored) {
  struct Case {
    const char* what;
    MasterInstrument row;
  };
  MasterInstrument bare{.instrument_token = 5};
  MasterInstrument zero_strike = option_row(9);
  zero_strike.strike = 0.0;
  zero_strike.expiry = "";
  // Texts around the length a row keeps in one byte, and far beyond it.
  MasterInstrument long_texts = option_row(11);
  long_texts.tradingsymbol = std::string(254, 'S');
  long_texts.name = std::string(255, 'N');
  long_texts.expiry = std::string(70000, 'E');
  long_texts.exchange = std::string(256, 'X');
  const Case cases[] = {{"option", option_row(9604354)},
                        {"no expiry or strike, long name", equity_row(738561)},
                        {"long texts", long_texts},
                        {"empty texts", bare},
                        {"zero strike, empty expiry", zero_strike}};
  InstrumentCache cache;
  for (const auto& c : cases) EXPECT_TRUE(cache.emplace(c.row.instrument_token, c.row).second);
  EXPECT_EQ(cache.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(cache.contains(c.row.instrument_token));
    EXPECT_EQ(cache.at(c.row.instrument_token), c.row);
    auto it = cache.find(c.row.instrument_token);
    ASSERT_NE(it, cache.end());
    EXPECT_EQ(it->first, c.row.instrument_token);
    EXPECT_EQ(it->second, c.row);
  }
  // One reused record read over every row in turn, and left as it was for an absent token.
  MasterInstrument reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cache.read_into(c.row.instrument_token, reused));
    EXPECT_EQ(reused, c.row);
  }
  EXPECT_FALSE(cache.read_into(1, reused));
  EXPECT_EQ(reused, cases[4].row);
  EXPECT_FALSE(cache.contains(1));
  EXPECT_EQ(cache.find(1), cache.end());
  EXPECT_THROW((void)cache.at(1), std::out_of_range);
}

TEST(InstrumentCache, EmplaceKeepsAndInsertOrAssignReplaces) {
  InstrumentCache cache;
  const MasterInstrument first = option_row(10);
  MasterInstrument second = option_row(10);
  second.lot_size = 50;
  second.tradingsymbol = "NIFTY27FEB24000CE";
  EXPECT_TRUE(cache.emplace(10, first).second);
  EXPECT_FALSE(cache.emplace(10, second).second);
  EXPECT_EQ(cache.at(10), first);
  EXPECT_FALSE(cache.insert_or_assign(10, second).second);
  EXPECT_EQ(cache.at(10), second);
  EXPECT_TRUE(cache.insert_or_assign(11, first).second);
  EXPECT_EQ(cache.size(), 2u);
  // The key is the map's, apart from the row's own token.
  EXPECT_EQ(cache.at(11), first);
  EXPECT_EQ(cache.find(11)->first, 11u);
  EXPECT_FALSE(cache.contains(first.instrument_token + 100));
}

TEST(InstrumentCache, ManyRowsWalkClearAndSwap) {
  InstrumentCache cache;
  // Tokens sharing their low byte, as Kite's do; no reservation, so the table regrows.
  constexpr std::uint32_t kRows = 20000;
  for (std::uint32_t i = 0; i < kRows; ++i) cache.emplace((i << 8) | 9, option_row((i << 8) | 9));
  ASSERT_EQ(cache.size(), kRows);
  for (std::uint32_t i = 0; i < kRows; i += 997) {
    EXPECT_EQ(cache.at((i << 8) | 9), option_row((i << 8) | 9));
    EXPECT_FALSE(cache.contains((i << 8) | 10));
  }
  std::uint32_t walked = 0;
  for (const auto& [token, row] : cache) {
    EXPECT_EQ(token, (walked << 8) | 9);
    EXPECT_EQ(row.instrument_token, token);
    ++walked;
  }
  EXPECT_EQ(walked, kRows);

  InstrumentCache other;
  other.reserve(2);
  other.emplace(7, equity_row(7));
  cache.swap(other);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.at(7), equity_row(7));
  EXPECT_EQ(other.size(), kRows);
  cache.clear();
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(cache.contains(7));
  EXPECT_TRUE(cache.emplace(7, option_row(7)).second);
  EXPECT_EQ(cache.at(7), option_row(7));
}

}  // namespace
}  // namespace broker_core::market
