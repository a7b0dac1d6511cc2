/*
 * Table-driven checks of order validation and of the in-place rewriting of order request bodies.
 * Most cases start from one valid leg, change or remove a single member and compare the returned
 * error text, where an empty string stands for success. The request path and the broker decide
 * which rules apply: a batch, a margin estimate or a change to an existing order. Kotak bodies are
 * expected to be translated into another set of names and codes, while the accepted Zerodha and
 * Fyers bodies compared here must come back equal to what went in.
 */
#include "quennovar-backend/src/api/orders.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quennovar_backend::api {
namespace {

using adapters::BrokerKind;
using Json = nlohmann::ordered_json;

// A parse error is recorded without stopping the test, and the caller goes on with a null value,
// so later expectations may fail as a consequence of the first.
Json parse(std::string_view text) {
  auto v = foundation::json::parse_ordered(text);
  if (!v) ADD_FAILURE() << v.error().message << " in " << text;
  return v ? *v : Json();
}

// Valid as it stands, and without validity, price or trigger_price, so each test that uses it
// unchanged also covers the absence of those members.
const char* kLeg =
    R"({"exchange":"NFO","instrument_token":501,"transaction_type":"BUY","product":"NRML",)"
    R"("order_type":"MARKET","quantity":75,"variety":"regular","tag":"t1"})";

// The value is JSON text, so a string needs its own quotes, as in R"("SELL")". An empty text
// removes the member instead of setting it, which is how the tables express a missing member.
Json leg_with(std::string_view key, std::string_view value_json) {
  Json leg = parse(kLeg);
  if (value_json.empty()) {
    leg.erase(std::string(key));
  } else {
    leg[std::string(key)] = parse(value_json);
  }
  return leg;
}

// With n of 0 the orders member is still present as an empty array, so the size rule is reached
// rather than the rule for a missing array.
Json batch(std::size_t n) {
  Json body = Json::object();
  body["orders"] = Json::array();
  for (std::size_t i = 0; i < n; ++i) body["orders"].push_back(parse(kLeg));
  return body;
}

std::string error_of(const std::expected<void, std::string>& r) {
  return r ? "" : r.error();
}

TEST(ValidateOrder, ChecksTokenQuantitySideProductAndValidityInOrder) {
  const std::string token_text =
      "A valid instrument token and positive whole quantity are required";
  struct Case {
    std::string key, value, error;
  };
  // The limits are tested on both sides: token 4294967295 (2^32 - 1) passes and one more is
  // refused; quantity 9223372036854775807 (2^63 - 1) passes and one more is refused. 501.0 and
  // 75e0 have whole values but are refused, because the number must be written as an integer. A
  // validity that is null or a number passes just as a missing one does.
  const std::vector<Case> cases = {
      {"instrument_token", "4294967295", ""},
      {"instrument_token", "4294967296", token_text},
      {"instrument_token", "0", token_text},
      {"instrument_token", R"("501")", token_text},
      {"instrument_token", "501.0", token_text},
      {"instrument_token", "-1", token_text},
      {"instrument_token", "", token_text},
      {"quantity", "9223372036854775807", ""},
      {"quantity", "9223372036854775808", token_text},
      {"quantity", "0", token_text},
      {"quantity", "-75", token_text},
      {"quantity", "2.5", token_text},
      {"quantity", "75e0", token_text},
      {"transaction_type", R"("SELL")", ""},
      {"transaction_type", R"("buy")", "Order side must be BUY or SELL"},
      {"transaction_type", "", "Order side must be BUY or SELL"},
      {"product", R"("MIS")", ""},
      {"product", R"("CNC")", ""},
      {"product", R"("nrml")", "Unsupported product"},
      {"product", "", "Unsupported product"},
      {"validity", R"("IOC")", ""},
      {"validity", R"("GTC")", "Unsupported order validity"},
      {"validity", "null", ""},
      {"validity", "5", ""},
  };
  for (const auto& c : cases) {
    // One expectation line serves the whole table, so the trace is what tells which case failed.
    SCOPED_TRACE(c.key + "=" + c.value);
    EXPECT_EQ(error_of(validate_order(leg_with(c.key, c.value))), c.error);
  }
  // The token check comes first; a leg that is not an object fails it.
  Json both_bad = leg_with("transaction_type", R"("x")");
  // The token is still 501 here, so the shared token and quantity text can only come from the zero
  // quantity, which must be reported ahead of the bad side.
  both_bad["quantity"] = 0;
  EXPECT_EQ(error_of(validate_order(both_bad)), token_text);
  EXPECT_EQ(error_of(validate_order(parse("[]"))), token_text);
}

TEST(NormalizeOrders, BatchSizeAndShape) {
  // The escape is an en dash; the comparison is exact, so a plain hyphen on either side would
  // break it.
  const std::string size_text = "An order batch must contain 1\u20131000 orders";
  Json array_body = parse("[]");
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Zerodha, "/api/trading/orders", array_body)),
            "An orders array is required");
  Json no_array = parse(R"({"orders":{}})");
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Dhan, "/api/trading/orders", no_array)),
            "An orders array is required");
  // The values just outside the range: 0 is too few and 1001 is one too many, while the batch of
  // 1000 below is the largest accepted.
  for (std::size_t n : {0u, 1001u}) {
    Json body = batch(n);
    EXPECT_EQ(error_of(normalize_orders(BrokerKind::Zerodha, "/api/trading/orders", body)),
              size_text)
        << n;
  }
  Json full = batch(1000);
  full["cancel_all_orders_first"] = true;
  // The body is edited in place, so a copy must be taken before the call to have something to
  // compare with.
  const Json before = full;
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Fyers, "/api/trading/orders", full)), "");
  EXPECT_EQ(full, before);  // not Kotak: nothing rewritten

  // The first failing leg's text wins.
  Json mixed = batch(3);
  // Leg 0 is valid. Within a single leg the side is checked before the product, yet the product
  // error of leg 1 wins over the side error of leg 2, so legs are judged one after another.
  mixed["orders"][1]["product"] = "BO";
  mixed["orders"][2]["transaction_type"] = "x";
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Zerodha, "/api/trading/orders", mixed)),
            "Unsupported product");
}

TEST(NormalizeOrders, KotakLegsAreRebuiltInKotakFields) {
  Json body = batch(1);
  body["cancel_all_orders_first"] = false;
  ASSERT_EQ(error_of(normalize_orders(BrokerKind::Kotak, "/api/trading/orders", body)), "");
  // Token 501 becomes the text "501", NFO becomes nse_fo, BUY becomes B and MARKET becomes MKT. A
  // missing price turns into 0.0 and a missing validity into DAY, while the other absent options
  // are written as explicit nulls.
  const Json expected = parse(
      R"({"instrument_token":"501","exchange_segment":"nse_fo","product_type":"NRML",)"
      R"("transaction_type":"B","order_type":"MKT","quantity":75,"price":0.0,)"
      R"("trigger_price":null,"disclosed_quantity":null,"validity":"DAY","freeze_limits":null,)"
      R"("market_protection_pct":null,"exit_position":null})");
  EXPECT_EQ(body["orders"][0], expected);
  // A fixed record: its members keep the declared order on the wire.
  EXPECT_EQ(foundation::json::write(body["orders"][0]), foundation::json::write(expected));
  // Members beside the orders array must survive the conversion.
  EXPECT_EQ(body["cancel_all_orders_first"], false);

  // Calls the conversion directly with the optional members filled in, to show that given values
  // replace the defaults.
  Json leg = parse(kLeg);
  leg["transaction_type"] = "SELL";
  leg["order_type"] = "SL-M";
  leg["price"] = 100;
  leg["trigger_price"] = 99.5;
  // An explicit null must get the same DAY default as a missing validity.
  leg["validity"] = nullptr;
  leg["freeze_limits"] = parse("[1800]");
  leg["exit_position"] = true;
  auto converted = to_kotak_order(leg);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ((*converted)["transaction_type"], "S");
  EXPECT_EQ((*converted)["order_type"], "SL-M");
  // The JSON library compares 100 and 100.0 as equal, so the type needs its own check: an integer
  // price of 100 must leave as a float.
  EXPECT_TRUE((*converted)["price"].is_number_float());
  EXPECT_EQ((*converted)["price"], 100.0);
  EXPECT_EQ((*converted)["trigger_price"], 99.5);
  EXPECT_EQ((*converted)["validity"], "DAY");
  EXPECT_EQ((*converted)["freeze_limits"], parse("[1800]"));
  EXPECT_EQ((*converted)["exit_position"], true);
  // The same 13 members as in the full record above, so the leg's tag and variety are not carried
  // over.
  EXPECT_EQ(converted->size(), 13u);
}

TEST(NormalizeOrders, KotakRefusals) {
  struct Case {
    std::string key, value, error;
  };
  // A missing exchange shares its text with an unknown one, but a missing or non-text order type
  // has a text of its own.
  const std::vector<Case> cases = {
      {"exchange", R"("NCDEX")", "Unsupported exchange"},
      {"exchange", "", "Unsupported exchange"},
      {"order_type", R"("STOP")", "Unsupported order type"},
      {"order_type", "", "An order type is required"},
      {"order_type", "1", "An order type is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    Json body = Json::object();
    // The bad leg comes second, so the error must be found after a valid leg has already passed.
    body["orders"] = Json::array({parse(kLeg), leg_with(c.key, c.value)});
    EXPECT_EQ(error_of(normalize_orders(BrokerKind::Kotak, "/api/trading/orders", body)), c.error);
  }
}

TEST(NormalizeOrders, MarginBodies) {
  Json ten = batch(10);
  const Json before = ten;
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Zerodha, "/api/trading/margin", ten)), "");
  EXPECT_EQ(ten, before);

  // The limit of one leg is Kotak's alone; the ten Zerodha legs above pass and stay unchanged.
  Json two = batch(2);
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Kotak, "/api/trading/margin", two)),
            "Kotak margin estimates require one instrument at a time");
  Json none = parse(R"({"legs":[]})");
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Kotak, "/api/trading/margin", none)),
            "An orders array is required");
  Json bad = Json::object();
  // A single leg satisfies the count, so this shows that a margin body still goes through leg
  // validation.
  bad["orders"] = Json::array({leg_with("quantity", "0")});
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Kotak, "/api/trading/margin", bad)),
            "A valid instrument token and positive whole quantity are required");

  Json one = batch(1);
  ASSERT_EQ(error_of(normalize_orders(BrokerKind::Kotak, "/api/trading/margin", one)), "");
  EXPECT_TRUE(one.is_object());
  EXPECT_EQ(one["exchange_segment"], "nse_fo");  // the body is the converted leg itself
  EXPECT_FALSE(one.contains("orders"));
}

TEST(NormalizeOrders, ModifyBodies) {
  // A change request carries no orders array and no token, and must not be held to the batch
  // rules. Only order_type is translated, LIMIT to L; the price stays as sent.
  Json kotak = parse(R"({"order_type":"LIMIT","price":101.5})");
  ASSERT_EQ(error_of(normalize_orders(BrokerKind::Kotak, "/api/trading/orders/42/modify", kotak)),
            "");
  EXPECT_EQ(kotak, parse(R"({"order_type":"L","price":101.5})"));

  Json missing = parse(R"({"price":101.5})");
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Kotak, "/x/modify", missing)),
            "An order type is required");
  Json unknown = parse(R"({"order_type":"limit"})");
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Kotak, "/x/modify", unknown)),
            "Unsupported order type");

  // The missing order type that Kotak refuses is accepted here, because nothing has to be
  // translated.
  Json zerodha = parse(R"({"price":101.5})");
  EXPECT_EQ(
      error_of(normalize_orders(BrokerKind::Zerodha, "/api/trading/orders/42/modify", zerodha)),
      "");
  EXPECT_EQ(zerodha, parse(R"({"price":101.5})"));

  // The trailing slash makes this neither the orders path nor a modify path, so even a body that
  // is an array passes without error.
  Json other = parse("[]");
  EXPECT_EQ(error_of(normalize_orders(BrokerKind::Kotak, "/api/trading/orders/", other)), "");
}

TEST(MapOrderType, KotakCodes) {
  // With value_or a refused type shows up as a plain mismatch against the empty text instead of an
  // access to a value that is not there.
  EXPECT_EQ(map_order_type("MARKET").value_or(""), "MKT");
  EXPECT_EQ(map_order_type("LIMIT").value_or(""), "L");
  EXPECT_EQ(map_order_type("SL").value_or(""), "SL");
  EXPECT_EQ(map_order_type("SL-M").value_or(""), "SL-M");
  EXPECT_EQ(map_order_type("Market").error(), "Unsupported order type");
}

}  // namespace
}  // namespace quennovar_backend::api
