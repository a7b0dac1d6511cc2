// The pieces of an order modification every back end builds before validating it: the token an
// order names, the leg rebuilt with the caller's changes, and the position it closes.
#include "broker-core/src/orders/modification.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace {

using broker_core::orders::leg_closes_position;
using broker_core::orders::modification_leg;
using broker_core::orders::order_instrument_token;
using nlohmann::json;

// The reader yields a token only for a JSON integer from 0 to 4294967295, and an empty optional
// for the rest. Nothing is narrowed, so 4294967296 does not wrap round to 0. Zero is a valid
// token, so a caller has to test the optional and not the number in it.
TEST(OrderModification, TheTokenIsANonNegativeIntegerThatFits32Bits) {
  struct Case {
    json token;
    std::optional<std::uint32_t> read;
  };
  // The JSON type counts as well as the value: 101.0 is stored as a float and "101" as a string,
  // so neither reads as 101. An empty pair of braces stands for no token.
  const std::vector<Case> cases{
      {json(101), 101u},       {json(0), 0u},       {json(4294967295u), 4294967295u},
      {json(4294967296u), {}}, {json(-1), {}},      {json(101.0), {}},
      {json("101"), {}},       {json(nullptr), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_instrument_token(json{{"instrument_token", c.token}}), c.read) << c.token;
  }
  // An order without the key and a body that is not an object both give an empty result, even when
  // the array holds a number that would pass as a token.
  EXPECT_EQ(order_instrument_token(json::object()), std::nullopt);
  EXPECT_EQ(order_instrument_token(json::array({101})), std::nullopt);
}

TEST(OrderModification, TheLegComesFromTheOrderWithTheAllowedChangesLaidOver) {
  const json order{{"exit_position", true},     {"order_type", "LIMIT"}, {"price", 90.0},
                   {"product", "NRML"},         {"quantity", 75},        {"status", "OPEN"},
                   {"transaction_type", "BUY"}, {"validity", "DAY"}};
  // Nothing to lay over, for an object without changes and for a body that is none.
  const json unchanged{{"exchange", "NFO"},         {"instrument_token", 101},
                       {"order_type", "LIMIT"},     {"price", 90.0},
                       {"product", "NRML"},         {"quantity", 75},
                       {"transaction_type", "BUY"}, {"trigger_price", nullptr},
                       {"validity", "DAY"}};
  // The token and exchange come from the arguments, since the order holds neither. Its status and
  // exit_position are left out of the leg, and the trigger_price it lacks appears as null.
  EXPECT_EQ(modification_leg(order, 101, "NFO", json::object()), unchanged);
  EXPECT_EQ(modification_leg(order, 101, "NFO", json(nullptr)), unchanged);
  // An array is not searched for changes: the quantity of 1 inside it leaves the leg at 75.
  EXPECT_EQ(modification_leg(order, 101, "NFO", json::array({json{{"quantity", 1}}})), unchanged);

  // Five of these eight members must not reach the leg: exchange, exit_position, instrument_token,
  // product and transaction_type. The instrument, product and side therefore stay those of the
  // order, whatever the caller sends.
  const json changes{{"disclosed_quantity", 10}, {"exchange", "BFO"},
                     {"exit_position", false},   {"instrument_token", 7},
                     {"price", nullptr},         {"product", "MIS"},
                     {"quantity", "150"},        {"transaction_type", "SELL"}};
  json expected = unchanged;
  expected["disclosed_quantity"] = 10;
  // A null change is still a change: it replaces the 90.0 of the order instead of falling back to
  // it. The quantity likewise stays the string "150", because the overlay copies values without
  // converting or checking them.
  expected["price"] = nullptr;
  expected["quantity"] = "150";
  EXPECT_EQ(modification_leg(order, 101, "NFO", changes), expected);
}

TEST(OrderModification, ALegClosesAPositionItsSideOpposes) {
  // The parameters are json so that a case can put a wrong type into a field.
  const auto row = [](json id, json product, json net) {
    return json{{"exchange_instrument_id", id}, {"net_qty", net}, {"product_type", product}};
  };
  struct Case {
    json row;
    const char* side;
    bool closes;
  };
  // The sign of net_qty decides: 40 is closed by SELL and -40 by BUY, while 0 is closed by
  // neither. A quantity may be a numeric string, but "4x" counts as no position, not as 4. The id
  // must be a JSON integer equal to the token, and the product must match too.
  const std::vector<Case> cases{
      {row(101, "NRML", 40), "SELL", true},       {row(101, "NRML", 40), "BUY", false},
      {row(101, "NRML", -40), "BUY", true},       {row(101, "NRML", "-40"), "BUY", true},
      {row(101, "NRML", "4x"), "SELL", false},    {row(101, "NRML", 0), "SELL", false},
      {row(101, "MIS", 40), "SELL", false},       {row(102, "NRML", 40), "SELL", false},
      {row("101", "NRML", 40), "SELL", false},    {row(101.0, "NRML", 40), "SELL", false},
      {row(101, "NRML", nullptr), "SELL", false}, {json::array(), "SELL", false},
  };
  for (const auto& c : cases) {
    const std::vector<json> rows{c.row};
    EXPECT_EQ(leg_closes_position(rows, 101, "NRML", c.side), c.closes) << c.row << " " << c.side;
  }
  // Any row counts, not only the first of the instrument.
  const std::vector<json> two{row(101, "NRML", 0), row(101, "NRML", 5)};
  // The first row is flat and the second holds 5, so a search that stopped at the first match
  // would answer false.
  EXPECT_TRUE(leg_closes_position(two, 101, "NRML", "SELL"));
}

}  // namespace
