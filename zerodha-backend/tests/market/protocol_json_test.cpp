// The JSON form of a tick: every key always present, in declared order, with its kind.
#include "zerodha-backend/src/market/protocol.h"

#include "testing/fakes/kite/ticker_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zerodha_backend::market {
namespace {

namespace wire = ::testing::fakes::kite;

// The order matters twice: it is compared with the order written by tick_json(), and one test
// below picks keys by their position here.
const std::vector<std::string> kKeys = {"instrument_token",
                                        "last_price",
                                        "tradable",
                                        "mode",
                                        "last_quantity",
                                        "average_price",
                                        "volume",
                                        "total_buy",
                                        "total_sell",
                                        "open",
                                        "high",
                                        "low",
                                        "close",
                                        "price_change",
                                        "last_trade_time",
                                        "exchange_timestamp",
                                        "oi",
                                        "oi_high",
                                        "oi_low",
                                        "buy",
                                        "sell"};

// Needs the ordered JSON type, which keeps keys as they were inserted. The plain type sorts them,
// and the comparison with kKeys would then say nothing about the declared order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

// Sends a built frame through the real decoder, so these tests cover the whole way from bytes to
// JSON. The message must hold exactly one packet.
Tick decode_one(const std::string& message) {
  auto ticks =
      parse_kite_ticks(std::as_bytes(std::span<const char>(message.data(), message.size())));
  EXPECT_TRUE(ticks.has_value());
  EXPECT_EQ(ticks->size(), 1u);
  return ticks->front();
}

// A last-price packet carries just a token and a price. The remaining keys must still be there, so
// a reader need not test for their presence.
TEST(TickJson, LtpTickHasEveryKeyWithNullsAndEmptyDepth) {
  const auto j =
      tick_json(decode_one(wire::MessageBuilder().add(wire::LtpPacket{408065, 25000}).build()));
  EXPECT_EQ(keys_of(j), kKeys);
  EXPECT_EQ(j["instrument_token"], 408065);
  EXPECT_TRUE(j["instrument_token"].is_number_unsigned());
  EXPECT_TRUE(j["last_price"].is_number_float());
  // The raw price counts hundredths for this token: 25000 / 100 = 250.0. It stays a float even
  // though it is a whole number.
  EXPECT_EQ(j["last_price"].get<double>(), 250.0);
  EXPECT_EQ(j["tradable"], true);
  EXPECT_EQ(j["mode"], "ltp");
  // Positions 4 to 18 run from last_quantity to oi_low. The two depth sides after them are empty
  // arrays, not null.
  for (std::size_t i = 4; i < 19; ++i) EXPECT_TRUE(j[kKeys[i]].is_null()) << kKeys[i];
  EXPECT_EQ(j["buy"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["sell"], nlohmann::ordered_json::array());
}

// A zero timestamp means that there is none and becomes null. A zero volume or open interest is a
// real value and stays 0.
TEST(TickJson, FullTickWritesZeroTimestampsAsNullAndZeroOpenInterestAsZero) {
  wire::FullPacket f{.quote = {.token = 408065, .last_price = 157315, .volume = 0},
                     .last_trade_time = 0,
                     .oi = 0,
                     .oi_high = 5,
                     .exchange_timestamp = 0};
  // Only the first buy level is filled. The other nine keep their defaults and must still be
  // written.
  f.buy[0] = {.quantity = 10, .price = 157300, .orders = 3};
  const auto j = tick_json(decode_one(wire::MessageBuilder().add(f).build()));
  EXPECT_EQ(keys_of(j), kKeys);
  EXPECT_EQ(j["mode"], "full");
  EXPECT_TRUE(j["last_trade_time"].is_null());
  EXPECT_TRUE(j["exchange_timestamp"].is_null());
  EXPECT_TRUE(j["oi"].is_number_unsigned());
  EXPECT_EQ(j["oi"], 0);
  EXPECT_EQ(j["oi_high"], 5);
  EXPECT_EQ(j["volume"], 0);
  // The packet for a tradable instrument has no change field, so the key is null rather than 0.
  EXPECT_TRUE(j["price_change"].is_null());
  ASSERT_EQ(j["buy"].size(), 5u);
  ASSERT_EQ(j["sell"].size(), 5u);
  EXPECT_EQ(keys_of(j["buy"][0]), (std::vector<std::string>{"quantity", "price", "orders"}));
  EXPECT_EQ(j["buy"][0]["quantity"], 10);
  EXPECT_EQ(j["buy"][0]["price"].get<double>(), 1573.0);
  EXPECT_TRUE(j["buy"][0]["price"].is_number_float());
  EXPECT_EQ(j["buy"][0]["orders"], 3);
  // An unused level is written out with price 0.0, so both sides have five entries in a full tick.
  EXPECT_EQ(j["sell"][4]["price"].get<double>(), 0.0);
}

// The change keeps its sign and is not divided like a price: -100 stays -100. The low byte of
// token 256265 is 9, the index segment, hence tradable is false.
TEST(TickJson, IndexPriceChangeIsASignedInteger) {
  const auto j = tick_json(decode_one(
      wire::MessageBuilder().add(wire::IndexQuotePacket{.token = 256265, .change = -100}).build()));
  EXPECT_TRUE(j["price_change"].is_number_integer());
  EXPECT_EQ(j["price_change"].get<std::int64_t>(), -100);
  EXPECT_EQ(j["tradable"], false);
  EXPECT_EQ(j["mode"], "quote");
}

// Other feeds fill the tick from floats, which may not be finite.
TEST(TickJson, NonFiniteFloatsAreNull) {
  // The JSON library prints a non-finite number as null but still holds it as a number in memory.
  // is_null() therefore shows that tick_json() itself stores the null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Tick t{.instrument_token = 1, .last_price = nan, .average_price = inf, .open = -inf, .high = 1.5};
  // Depth prices go through the same rule as the top-level ones, so one level gets a NaN.
  // push_back() reports whether the level was taken.
  ASSERT_TRUE(t.buy.push_back({1, nan, 1}));
  const auto j = tick_json(t);
  EXPECT_TRUE(j["last_price"].is_null());
  EXPECT_TRUE(j["average_price"].is_null());
  EXPECT_TRUE(j["open"].is_null());
  EXPECT_EQ(j["high"].get<double>(), 1.5);
  EXPECT_TRUE(j["buy"][0]["price"].is_null());
  // It embeds in a dynamic object (the event data) as is.
  nlohmann::json data;
  // The ordered object is converted into the plain JSON type here, and the values must survive the
  // change of container.
  data["tick"] = j;
  EXPECT_EQ(data["tick"]["high"].get<double>(), 1.5);
}

}  // namespace
}  // namespace zerodha_backend::market
