// The bodies of the Kotak trading routes: what they read to, and how the HTTP server refuses a
// body that does not fit, over a real loopback server with a router of those bodies.
#include "revud-iri-diradad/src/trading/routes/requests.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/net/extract.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/router.h"
#include "foundation/src/net/server.h"
#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fjson = foundation::json;
namespace net = foundation::net;
namespace rt = foundation::runtime;
using namespace revud_iri_diradad::trading::routes;
using namespace std::chrono_literals;

// Gives "read" for a body that decodes, so one comparison covers both outcomes. The refusal text
// holds line and column, which makes the exact blanks and line breaks of each test body part of
// the expectation.
template <class T>
std::string refusal_of(const std::string& body) {
  auto r = fjson::decode<T>(body);
  return r ? std::string("read") : r.error().text();
}

// --- reading

TEST(KotakPlaceOrdersBody, EmptyListReadsAndOrdersAreRequired) {
  auto body = fjson::decode<PlaceOrdersBody>(R"({"orders": []})");
  // The message after << is evaluated only when the assertion fails, so error() is not called on a
  // body that was read.
  ASSERT_TRUE(body) << body.error().text();
  // An empty list is a valid body, and everything else falls back to the struct's own defaults.
  // Only a missing `orders` key is refused, at the closing brace in column 2.
  EXPECT_EQ(*body, PlaceOrdersBody{});
  EXPECT_EQ(refusal_of<PlaceOrdersBody>("{}"), "missing field `orders` at line 1 column 2");

  // The unknown key `other` is skipped together with its nested value.
  body = fjson::decode<PlaceOrdersBody>(
      R"({"cancel_all_orders_first": true, "client_id": "c1", "orders": [], "other": {"x": 1}})");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_TRUE(body->cancel_all_orders_first);
  EXPECT_EQ(body->client_id, "c1");
  body = fjson::decode<PlaceOrdersBody>(R"({"orders": [], "client_id": null})");
  ASSERT_TRUE(body);
  // A null client_id reads the same as an absent one.
  EXPECT_FALSE(body->client_id);
  // Positional, trailing defaults left out.
  body = fjson::decode<PlaceOrdersBody>(R"([[], true])");
  // The array holds values in declared order: the empty list is `orders`, true is
  // `cancel_all_orders_first`, and the client id is left to its default.
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_TRUE(body->cancel_all_orders_first);
}

// Sets just the six required fields and leaves the rest to the struct's initial values. Comparing
// a decoded leg with this one therefore also checks that the decoder's defaults agree with the
// struct's. The values have to stay in step with kMinimal.
PlaceOrderRouteRequest minimal_leg() {
  PlaceOrderRouteRequest leg;
  leg.instrument_token = "501";
  leg.exchange_segment = ExchangeSegment::NseFo;
  leg.product_type = ProductType::Nrml;
  leg.order_type = OrderType::Market;
  leg.quantity = 75;
  leg.transaction_type = TransactionType::Buy;
  return leg;
}

// Reads the fields as the single order of a full body, so a leg takes the same path as in a
// request. A refusal comes back as nullopt and its text is lost; tests that need the text use
// refusal_of.
std::optional<PlaceOrderRouteRequest> leg_of(const std::string& fields) {
  auto body = fjson::decode<PlaceOrdersBody>(R"({"orders": [{)" + fields + "}]}");
  if (!body || body->orders.size() != 1) return std::nullopt;
  return body->orders[0];
}

// The line break and the indent inside this raw string count towards the columns expected in
// FieldTypes. Its second line is 67 characters long, and whatever is appended continues on that
// line. Changing a blank here shifts those columns.
constexpr const char* kMinimal =
    R"("instrument_token": "501", "exchange_segment": "nse_fo", "product_type": "NRML",
       "order_type": "MKT", "quantity": 75, "transaction_type": "B")";

TEST(KotakPlaceOrderLeg, DefaultsAndAbsentOptionals) {
  auto leg = leg_of(kMinimal);
  ASSERT_TRUE(leg);
  EXPECT_EQ(*leg, minimal_leg());
  EXPECT_EQ(leg->price, 0.0);
  EXPECT_EQ(leg->validity, "DAY");
  EXPECT_FALSE(leg->exit_position);
  // The optionals are tested for presence, not for their value: a trigger price of 0 would count
  // as given and fail here.
  EXPECT_FALSE(leg->disclosed_quantity || leg->trigger_price || leg->market_protection_pct ||
               leg->freeze_limits);
  EXPECT_EQ(default_validity(), "DAY");
}

// The leg the front door forwards for an order that names no exit flag: the five members it
// copies are null, "exit_position" among them.
TEST(KotakPlaceOrderLeg, TheFrontDoorsConvertedLegReads) {
  auto body = fjson::decode<PlaceOrdersBody>(
      R"({"orders":[{"instrument_token":"501","exchange_segment":"nse_fo","product_type":"NRML",)"
      R"("transaction_type":"B","order_type":"MKT","quantity":75,"price":0.0,)"
      R"("trigger_price":null,"disclosed_quantity":null,"validity":"DAY","freeze_limits":null,)"
      R"("market_protection_pct":null,"exit_position":null}]})");
  ASSERT_TRUE(body) << body.error().text();
  ASSERT_EQ(body->orders.size(), 1u);
  // Equality with the minimal leg shows that null and absent come to the same for these five
  // members, and that the price and validity spelled out here match the defaults.
  EXPECT_EQ(body->orders[0], minimal_leg());
  EXPECT_FALSE(body->orders[0].exit_position);
}

// A whole number is accepted where f64 is expected, but 10.0 is not accepted where i64 is
// expected, and no string is converted to a number or a boolean. Having a default does not make a
// field nullable: `validity` may be absent, yet null is refused.
TEST(KotakPlaceOrderLeg, FieldTypes) {
  struct Case {
    std::string extra;                   // added after the minimal fields
    std::optional<std::string> refusal;  // none: reads
  };
  // The refusal starts with the path to the value, down to a map key as in
  // orders[0].freeze_limits.NIFTY. The column is the value's last character: for the price "101.5"
  // that is 67 for the minimal text, 2 for the comma and blank, 9 for the key with its colon and
  // blank, and 7 for the quoted value, 85 in all.
  const Case cases[] = {
      {R"("price": 101)", std::nullopt},
      {R"("price": 101.5)", std::nullopt},
      {R"("price": "101.5")",
       R"(orders[0].price: invalid type: string "101.5", expected f64 at line 2 column 85)"},
      {R"("exit_position": true)", std::nullopt},
      {R"("exit_position": "true")",
       R"(orders[0].exit_position: invalid type: string "true", expected a boolean at line 2 column 92)"},
      {R"("validity": "IOC")", std::nullopt},
      {R"("validity": null)",
       "orders[0].validity: invalid type: null, expected a string at line 2 column 85"},
      {R"("freeze_limits": {"NIFTY": 1800})", std::nullopt},
      {R"("freeze_limits": null)", std::nullopt},
      {R"("freeze_limits": {"NIFTY": "1800"})",
       R"(orders[0].freeze_limits.NIFTY: invalid type: string "1800", expected i64 at line 2 column 102)"},
      {R"("disclosed_quantity": 10, "trigger_price": 99, "market_protection_pct": 2.5)",
       std::nullopt},
      {R"("disclosed_quantity": 10.0)",
       "orders[0].disclosed_quantity: invalid type: floating point `10.0`, expected i64 at line 2 "
       "column 95"},
      {R"("exit": "unknown keys are skipped", "tag": [1, {"a": null}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string body = std::string(R"({"orders": [{)") + kMinimal + ", " + c.extra + "}]}";
    EXPECT_EQ(refusal_of<PlaceOrdersBody>(body), c.refusal.value_or("read"));
  }
  // The table above shows only that these fields are accepted; this leg checks that their values
  // arrive in the right members, with the whole number 99 read as 99.0.
  auto leg = leg_of(std::string(kMinimal) + R"(, "price": 101, "freeze_limits": {"NIFTY": 1800},
      "exit_position": true, "trigger_price": 99, "validity": "IOC")");
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->price, 101.0);
  EXPECT_EQ(leg->trigger_price, 99.0);
  EXPECT_EQ(leg->freeze_limits, (std::map<std::string, std::int64_t>{{"NIFTY", 1800}}));
  EXPECT_TRUE(leg->exit_position);
  EXPECT_EQ(leg->validity, "IOC");
}

// Reading checks the type and the 64-bit range, not whether the quantity makes sense: 0 and -75
// both pass. What counts is how the number is written, so 7.5e1 is refused although it equals 75.
TEST(KotakPlaceOrderLeg, QuantityIsASignedWholeNumber) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> read;
  };
  // 9223372036854775807 is the largest value that fits; one more is refused instead of wrapping
  // round to a negative quantity.
  const Case cases[] = {{"-75", -75},
                        {"0", 0},
                        {"9223372036854775807", INT64_MAX},
                        {"\"75\"", std::nullopt},
                        {"75.0", std::nullopt},
                        {"7.5e1", std::nullopt},
                        {"9223372036854775808", std::nullopt},
                        {"null", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto leg = leg_of(
        std::string(R"("instrument_token": "501", "exchange_segment": "nse_fo", )") +
        R"("product_type": "NRML", "order_type": "MKT", "transaction_type": "B", "quantity": )" +
        c.value);
    // The conditional turns a refused leg into nullopt, so rows that read and rows that do not
    // share one comparison.
    EXPECT_EQ(leg ? std::optional(leg->quantity) : std::nullopt, c.read);
  }
}

// A missing field is found at the end of the object, so the column is that of the closing brace.
// With several missing, the first in declared order is named, whatever the order of the keys: the
// second body lacks exchange_segment, product_type and order_type, and exchange_segment is
// reported.
TEST(KotakPlaceOrderLeg, RequiredFieldsAreReportedInDeclaredOrder) {
  EXPECT_EQ(refusal_of<PlaceOrderRouteRequest>("{}"),
            "missing field `instrument_token` at line 1 column 2");
  EXPECT_EQ(refusal_of<PlaceOrderRouteRequest>(
                R"({"transaction_type": "S", "quantity": 1, "instrument_token": "1"})"),
            "missing field `exchange_segment` at line 1 column 65");
  EXPECT_EQ(refusal_of<PlaceOrderRouteRequest>(
                R"({"instrument_token": "1", "exchange_segment": "nse_fo", "product_type": "MIS",
                    "order_type": "L", "transaction_type": "S"})"),
            "missing field `quantity` at line 2 column 63");
  EXPECT_EQ(refusal_of<PlaceOrderRouteRequest>(
                R"({"instrument_token": "1", "exchange_segment": "nse_fo", "product_type": "MIS",
                    "order_type": "L", "quantity": 1})"),
            "missing field `transaction_type` at line 2 column 53");
}

// Positions carry the meaning here, so reordering or inserting a member in the struct changes what
// an existing array reads to. transaction_type is ninth, behind price and two optional members,
// which is why an array has to fill those to reach it.
TEST(KotakPlaceOrderLeg, ArrayFormTakesValuesInDeclaredOrder) {
  auto leg = fjson::decode<PlaceOrderRouteRequest>(
      R"(["501", "nse_fo", "NRML", "MKT", 75, 0, null, null, "B", "DAY", null, null, null])");
  ASSERT_TRUE(leg) << leg.error().text();
  EXPECT_EQ(*leg, minimal_leg());
  // Trailing fields with defaults may be left out; a required one may not.
  leg = fjson::decode<PlaceOrderRouteRequest>(
      R"(["501", "nse_fo", "NRML", "L", 75, 101.5, 10, null, "S"])");
  ASSERT_TRUE(leg) << leg.error().text();
  EXPECT_EQ(leg->price, 101.5);
  EXPECT_EQ(leg->disclosed_quantity, 10);
  EXPECT_EQ(leg->transaction_type, TransactionType::Sell);
  EXPECT_EQ(leg->validity, "DAY");
  // The length in the refusal is not the number of values given. Six are given, positions seven
  // and eight fall back to their defaults, and the ninth, transaction_type, is required, so the
  // text says 8: the places before the first one that cannot be filled.
  EXPECT_EQ(refusal_of<PlaceOrderRouteRequest>(R"(["501", "nse_fo", "NRML", "L", 75, 101.5])"),
            "invalid length 8, expected struct PlaceOrderRouteRequest with 13 elements at line 1 "
            "column 41");
}

// `after_market` and `validity` fall back to "NO" and "DAY" when their keys are absent, while an
// explicit null is refused as a wrong type. Quantity and order type have no default.
TEST(KotakModifyOrderRequest, Defaults) {
  auto m = fjson::decode<ModifyOrderRouteRequest>(
      R"({"quantity": 50, "order_type": "L", "price": 101.5})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->quantity, 50);
  EXPECT_EQ(m->order_type, OrderType::Limit);
  EXPECT_EQ(m->price, 101.5);
  EXPECT_EQ(m->after_market, "NO");
  EXPECT_EQ(m->validity, "DAY");
  EXPECT_FALSE(m->disclosed_quantity);
  EXPECT_FALSE(m->trigger_price);
  EXPECT_EQ(refusal_of<ModifyOrderRouteRequest>(R"({"price": 1})"),
            "missing field `quantity` at line 1 column 12");
  EXPECT_EQ(refusal_of<ModifyOrderRouteRequest>(R"({"quantity": 1})"),
            "missing field `order_type` at line 1 column 15");
  // This refusal points at the null itself, in column 56, not at the closing brace: a wrong type
  // is reported as soon as the value is met.
  EXPECT_EQ(refusal_of<ModifyOrderRouteRequest>(
                R"({"quantity": 1, "order_type": "SL", "after_market": null})"),
            "after_market: invalid type: null, expected a string at line 1 column 56");
}

// The margin route is sent the same converted leg as the order route, so the members it has no use
// for must not make it fail. The expected value lists its members in declared order, which puts
// price before transaction_type.
TEST(KotakMarginRequest, ReadsTheFrontDoorsConvertedLeg) {
  auto m = fjson::decode<MarginRouteRequest>(
      R"({"instrument_token":"501","exchange_segment":"nse_fo","product_type":"NRML",)"
      R"("transaction_type":"S","order_type":"MKT","quantity":75,"price":0.0,)"
      R"("trigger_price":null,"disclosed_quantity":null,"validity":"DAY","freeze_limits":null,)"
      R"("market_protection_pct":null,"exit_position":null})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, (MarginRouteRequest{"501", ExchangeSegment::NseFo, ProductType::Nrml,
                                    OrderType::Market, 75, 0.0, TransactionType::Sell}));
  // Declared order without price.
  EXPECT_EQ(refusal_of<MarginRouteRequest>(
                R"({"instrument_token":"1","exchange_segment":"bse_fo","product_type":"MIS",)"
                R"("order_type":"L","quantity":1})"),
            "missing field `transaction_type` at line 1 column 103");
}

// An absent list, in the object or the array form, means no positions, but null is not taken for
// an empty list. Within an item each field is required.
TEST(KotakExitPositionRequest, PositionsDefaultToNoneAndItemsNeedEveryField) {
  for (const char* text : {R"({"positions": []})", "{}", "[]"}) {
    auto r = fjson::decode<ExitPositionRequest>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_TRUE(r->positions.empty()) << text;
  }
  // Items may mix the object and the array form within one list. The net quantity keeps its sign,
  // so -75 stays distinct from 75.
  auto r = fjson::decode<ExitPositionRequest>(
      R"({"positions": [{"instrument_token": "501", "exchange_segment": "nse_fo",
          "product_type": "NRML", "net_quantity": -75}, ["7", "bse_fo", "MIS", 20]]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->positions,
            (std::vector<ExitPositionItem>{{"501", ExchangeSegment::NseFo, ProductType::Nrml, -75},
                                           {"7", ExchangeSegment::BseFo, ProductType::Mis, 20}}));
  EXPECT_EQ(refusal_of<ExitPositionRequest>(
                R"({"positions": [{"instrument_token": "501", "exchange_segment": "nse_fo",)"
                R"( "product_type": "NRML"}]})"),
            "positions[0]: missing field `net_quantity` at line 1 column 96");
  EXPECT_EQ(refusal_of<ExitPositionRequest>(R"({"positions": null})"),
            "positions: invalid type: null, expected a sequence at line 1 column 18");
}

// An entirely empty body stands for a request with both texts empty, but a single blank does not:
// it is refused like other incomplete JSON. Blanks around a value are fine, while a second value,
// a repeated key or a null is refused.
TEST(KotakCancelOrderRequest, RawBody) {
  struct Case {
    std::string body;
    std::optional<CancelOrderRouteRequest> read;
  };
  const Case cases[] = {
      {"", CancelOrderRouteRequest{}},
      {R"({"after_market": "YES"})", CancelOrderRouteRequest{"YES", ""}},
      {R"({"trading_symbol": "NIFTY25DEC24000CE", "x": 1})",
       CancelOrderRouteRequest{"", "NIFTY25DEC24000CE"}},
      {" \t\r\n{}\n ", CancelOrderRouteRequest{}},
      {R"(["NO", "ITBEES-EQ"])", CancelOrderRouteRequest{"NO", "ITBEES-EQ"}},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {" ", std::nullopt},
      {R"({"after_market": null})", std::nullopt},
      {R"({"trading_symbol": 5})", std::nullopt},
      {R"({"after_market": "NO", "after_market": "YES"})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = kotak_cancel_order_request_from_body(c.body);
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.read);
  }
  // The column is that of the first character after the value that is not a blank: the x is the
  // fourth character of "{} x".
  auto trailing = kotak_cancel_order_request_from_body("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "trailing characters at line 1 column 4");
}

// --- refusals by the HTTP server

class KotakTradingBodiesServerTest : public ::testing::Test {
 protected:
  // Binds before the server task is spawned, so the port is known and open by the time a test
  // posts to it. Port 0 has the system pick a free one, which lets test runs go on side by side. A
  // failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    net::Router router;
    router.post("/api/trading/orders", read_with<PlaceOrdersBody>());
    router.post("/api/trading/orders/:id/modify", read_with<ModifyOrderRouteRequest>());
    router.post("/api/trading/margin", read_with<MarginRouteRequest>());
    router.post("/api/trading/positions/exit", read_with<ExitPositionRequest>());
    net::ServerOptions options;
    // Uses the limit that the trading routes supply, so the size test below measures that one and
    // not a server default.
    options.body = kotak_body_limit();
    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    server_ = rt::spawn(runtime_.executor(),
                        net::serve(*listener, router.handler(), std::move(options), stop_));
    net::HttpClientOptions o;
    // A proxy set in the environment could otherwise take the requests meant for the loopback
    // server.
    o.use_environment_proxy = false;
    auto c = net::HttpClient::create(std::move(o));
    ASSERT_TRUE(c);
    client_ = std::move(*c);
  }
  // The token has to be cancelled before the join, since that is what tells the server to stop;
  // joining first would just run into the timeout. The five seconds keep a server that does not
  // stop from hanging the whole test run here.
  void TearDown() override {
    stop_.cancel();
    (void)runtime_.block_on(rt::timeout(5s, server_.join()));
  }

  // 200 "read" when the body reads; otherwise the server's refusal.
  template <class T>
  static net::Handler read_with() {
    // The lambda captures nothing and takes the request by value, so the coroutine holds its own
    // copy across suspensions. On a refusal the error of json_body is already a complete response
    // and is sent as it is.
    return [](net::Request req) -> rt::Task<net::Response> {
      auto body = net::json_body<T>(req);
      if (!body) co_return std::move(body.error());
      co_return net::Response::text(200, "read");
    };
  }

  // Passing nullopt as the content type sends no such header, which differs from sending an empty
  // one. A request that fails in transport is recorded as a test failure and yields a blank
  // response, so the caller's checks go on without touching a missing result.
  net::HttpResponse post(std::string path, std::string body,
                         std::optional<std::string> content_type = "application/json") {
    net::HttpRequest r("POST", "http://127.0.0.1:" + std::to_string(port_) + path);
    if (content_type) r.header("Content-Type", *content_type);
    r.body = std::move(body);
    auto res = runtime_.block_on(client_.send(std::move(r)));
    EXPECT_TRUE(res) << res.error().message;
    return res ? *res : net::HttpResponse{};
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the client,
  // the join handle and the token. Keep it first.
  rt::Runtime runtime_{2};
  rt::CancellationToken stop_;
  rt::JoinHandle<void> server_;
  std::uint16_t port_ = 0;
  net::HttpClient client_;
};

// Starts each 422 text; the 400 refusals start with "Failed to parse the request body as JSON: "
// instead.
constexpr const char* kDeserialize = "Failed to deserialize the JSON body into the target type: ";

// The status tells the kinds of refusal apart: 415 for a missing or different content type, even
// with a good body; 400 for text that cannot be parsed; 422 for JSON that parses but does not fit
// the route's type. A charset parameter after application/json is accepted.
TEST_F(KotakTradingBodiesServerTest, RefusalsCarryStatusAndText) {
  struct Case {
    std::string path;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text;
  };
  // Holds each required field but the quantity and stays open, so every row adds its own ending.
  // It is 128 characters long; with the 12 of the opening text and 12 for the quantity key, a
  // four-character value such as 75.0 ends in column 156.
  const std::string leg =
      R"({"instrument_token": "501", "exchange_segment": "nse_fo", "product_type": "NRML", )"
      R"("order_type": "MKT", "transaction_type": "B", )";
  // One row departs from the pattern: a leg array with a fourteenth value is valid JSON, yet it is
  // refused as trailing characters with 400, while an array that is too short gives 422. A
  // repeated key is reported at the key itself, before its value is read.
  const Case cases[] = {
      {"/api/trading/orders", std::nullopt, R"({"orders": []})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/trading/orders", "text/plain", R"({"orders": []})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/trading/orders", "application/json; charset=utf-8", R"({"orders": []})", 200, "read"},
      {"/api/trading/orders", "application/json", R"({"orders": [)", 400,
       "Failed to parse the request body as JSON: EOF while parsing a list at line 1 column 12"},
      {"/api/trading/orders", "application/json", "", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"/api/trading/orders", "application/json", "{}", 422,
       std::string(kDeserialize) + "missing field `orders` at line 1 column 2"},
      {"/api/trading/orders", "application/json", R"("orders")", 422,
       std::string(kDeserialize) +
           R"(invalid type: string "orders", expected struct PlaceOrdersBody at line 1 column 8)"},
      {"/api/trading/orders", "application/json",
       "{\"orders\": [" + leg + "\"quantity\": \"75\"}]}", 422,
       std::string(kDeserialize) +
           R"(orders[0].quantity: invalid type: string "75", expected i64 at line 1 column 156)"},
      {"/api/trading/orders", "application/json", "{\"orders\": [" + leg + "\"quantity\": 75.0}]}",
       422,
       std::string(kDeserialize) +
           "orders[0].quantity: invalid type: floating point `75.0`, expected i64 at line 1 "
           "column 156"},
      {"/api/trading/orders", "application/json",
       "{\"orders\": [" + leg + "\"quantity\": 75, \"exchange_segment\": \"nse_fo\"}]}", 422,
       std::string(kDeserialize) +
           "orders[0]: duplicate field `exchange_segment` at line 1 column 174"},
      {"/api/trading/orders", "application/json",
       R"({"orders": [], "cancel_all_orders_first": false, "orders": []})", 422,
       std::string(kDeserialize) + "duplicate field `orders` at line 1 column 57"},
      {"/api/trading/orders", "application/json",
       R"({"orders": [{"instrument_token": "501", "exchange_segment": "NFO"}]})", 422,
       std::string(kDeserialize) +
           "orders[0].exchange_segment: unknown variant `NFO`, expected one of `nse_cm`, "
           "`bse_cm`, `nse_fo`, `bse_fo`, `mcx_fo` at line 1 column 65"},
      {"/api/trading/orders", "application/json",
       "{\"orders\": [" + leg + "\"quantity\": 75, \"validity\": null}]}", 422,
       std::string(kDeserialize) +
           "orders[0].validity: invalid type: null, expected a string at line 1 column 172"},
      {"/api/trading/orders", "application/json",
       R"({"orders": [["501", "nse_fo", "NRML", "MKT", 75]]})", 422,
       std::string(kDeserialize) +
           "orders[0]: invalid length 8, expected struct PlaceOrderRouteRequest with 13 elements "
           "at line 1 column 48"},
      // The leg the front door forwards when the order names no exit flag.
      {"/api/trading/orders", "application/json",
       R"({"orders":[{"instrument_token":"501","exchange_segment":"nse_fo",)"
       R"("product_type":"NRML","transaction_type":"B","order_type":"MKT","quantity":75,)"
       R"("price":0.0,"trigger_price":null,"disclosed_quantity":null,"validity":"DAY",)"
       R"("freeze_limits":null,"market_protection_pct":null,"exit_position":null}]})",
       200, "read"},
      {"/api/trading/orders", "application/json",
       R"({"orders": [["501", "nse_fo", "NRML", "MKT", 75, 0, null, null, "B", "DAY", null, null,)"
       R"( null, 1]]})",
       400,
       "Failed to parse the request body as JSON: orders[0]: trailing characters at line 1 "
       "column 95"},
      {"/api/trading/orders/240101/modify", "application/json",
       R"({"quantity": 50, "order_type": "LIMIT"})", 422,
       std::string(kDeserialize) +
           "order_type: unknown variant `LIMIT`, expected one of `MKT`, `L`, `SL`, `SL-M` at line "
           "1 column 38"},
      {"/api/trading/orders/240101/modify", "application/json",
       R"({"quantity": 50, "order_type": "L", "price": 101.5})", 200, "read"},
      {"/api/trading/margin", "application/json",
       R"({"instrument_token": "501", "exchange_segment": "nse_fo", "product_type": "nrml"})", 422,
       std::string(kDeserialize) +
           "product_type: unknown variant `nrml`, expected one of `CNC`, `MIS`, `NRML` at line 1 "
           "column 80"},
      {"/api/trading/positions/exit", "application/json",
       R"({"positions": [{"instrument_token": "1", "exchange_segment": "nse_fo",
  "product_type": "MIS", "transaction_type": "BUY"}]})",
       422,
       std::string(kDeserialize) +
           "positions[0]: missing field `net_quantity` at line 2 column 51"},
      {"/api/trading/positions/exit", "application/json", "{}", 200, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto res = post(c.path, c.body, c.content_type);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.text);
    // Refusals are plain text, not JSON, so a client cannot parse their bodies as it would a
    // normal reply.
    if (c.status != 200) {
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(KotakTradingBodiesServerTest, BodiesAboveTwoMebibytesAreRefusedUnread) {
  // Blanks after the value keep the body valid JSON of any size.
  const std::string value = R"({"orders": []})";
  // The value is 14 characters long, so 2097138 blanks bring the body to exactly 2097152 bytes.
  std::string at_limit = value + std::string(kKotakBodyLimitBytes - value.size(), ' ');
  // Pins the constant to two mebibytes: the padding is computed from it, so the requests alone
  // would still pass if the limit were changed.
  ASSERT_EQ(at_limit.size(), 2u * 1024 * 1024);
  auto ok = post("/api/trading/orders", at_limit);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "read");

  // The limit is inclusive: the body that just fitted is refused with 413 once it is a single byte
  // longer, though it is still valid JSON.
  auto big = post("/api/trading/orders", at_limit + " ");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
