// The order routes through the router, against the fake Kite: the modification's rules and its
// Kite form, cancellation of one order, cancel-all and the batch through the order services,
// and the margin estimate.
#include "zerodha-backend/src/trading/modify.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/json/json.h"
#include "zerodha-backend/tests/trading/routes_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerodha_backend::trading {
namespace {

using namespace routes_testing;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::fakes::kite::KiteFault;

// Fields are joined in the order the form holds them and nothing is encoded, so comparing this
// text also checks their order.
std::string form_text(const kite::FormFields& form) {
  std::string out;
  for (const auto& [k, v] : form) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

// One string serves both results: the joined form when the change is accepted, or the error text
// when it is refused.
struct ModificationCase {
  const char* body;
  const char* form_or_error;
};

TEST(ModificationRulesTest, TheFormHoldsTheGivenFieldsInOrderOrTheFirstRefusal) {
  // The form has its own fixed order, whatever the order in the JSON: the SL-M case names the type
  // first, yet quantity leads. MARKET and SL-M also bring market_protection=-1. Numbers are
  // written in short form, so 100.0 becomes 100 and -0.0 becomes 0. When several fields are wrong
  // the quantity and price check answers first, as the case with quantity -1 and type X shows.
  const ModificationCase cases[] = {
      {R"({"quantity":0})", "Invalid modification quantity/price"},
      {R"({"quantity":-5})", "Invalid modification quantity/price"},
      {R"({"quantity":1})", "quantity=1"},
      {R"({"disclosed_quantity":0})", "disclosed_quantity=0"},
      {R"({"disclosed_quantity":-1})", "Invalid modification quantity/price"},
      {R"({"price":0})", "price=0"},
      {R"({"price":100.0})", "price=100"},
      {R"({"price":99.95})", "price=99.95"},
      {R"({"price":-0.0})", "price=0"},
      {R"({"trigger_price":-0.5})", "Invalid modification quantity/price"},
      {R"({"order_type":"sl"})", "Invalid modification order type/validity"},
      {R"({"order_type":"SL-L"})", "Invalid modification order type/validity"},
      {R"({"order_type":""})", "Invalid modification order type/validity"},
      {R"({"validity":"GTT"})", "Invalid modification order type/validity"},
      {R"({"validity":"day"})", "Invalid modification order type/validity"},
      {R"({"validity":"IOC"})", "validity=IOC"},
      {R"({"order_type":"MARKET"})", "order_type=MARKET&market_protection=-1"},
      {R"({"quantity":50,"price":101.5,"order_type":"LIMIT"})",
       "quantity=50&price=101.5&order_type=LIMIT"},
      {R"({"order_type":"SL-M","trigger_price":99,"quantity":75})",
       "quantity=75&trigger_price=99&order_type=SL-M&market_protection=-1"},
      {R"({})", "At least one modification field is required"},
      {R"({"quantity":-1,"order_type":"X"})", "Invalid modification quantity/price"},
  };
  for (const auto& c : cases) {
    auto body = foundation::json::decode<ModifyOrder>(c.body);
    // Decoding has to succeed for all of these bodies, since the refusals under test belong to the
    // validation and not to the JSON reader.
    ASSERT_TRUE(body.has_value()) << c.body;
    auto form = validate_order_modification(*body);
    const std::string got = form ? form_text(*form) : error::api_error_text(form.error());
    EXPECT_EQ(got, c.form_or_error) << c.body;
  }
  // JSON has no way to write NaN, so this value is set on the struct directly to reach the check.
  ModifyOrder nan;
  nan.price = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(validate_order_modification(nan).error(),
            ApiError::input("Invalid modification quantity/price"));
}

struct OrderRoutesTest : ::testing::Test {
  // The generation returned here is the current login's. Tests need it to record ledger entries
  // for this session and to end the session.
  OrderRoutesTest() { generation = rig.ready(); }

  // An order working at Kite (not in the local book, which the stream would fill).
  std::string working(std::string type, std::string variety = "regular") {
    KiteOrder o = nfo_order("", "BUY", 75, 0, 0.0);
    o.order_type = std::move(type);
    o.variety = std::move(variety);
    // Each order type gets just the prices it uses: SL has both, LIMIT a price, SL-M a trigger,
    // and MARKET neither.
    o.price = o.order_type == "LIMIT" || o.order_type == "SL" ? 100.0 : 0.0;
    o.trigger_price = o.order_type == "SL" || o.order_type == "SL-M" ? 99.0 : 0.0;
    auto j = nlohmann::json::parse(kite_json(o));
    // The empty id is removed before the order goes to the fake Kite; the id that add_order
    // returns is the one tests put in their paths.
    j.erase("order_id");
    return rig.kite.fake.add_order(j.dump());
  }
  // It gives the body of the latest PUT on exactly this path, so a request sent under another
  // variety reads as none. The marker also keeps no request apart from a request with an empty
  // body.
  std::string put_form(const std::string& variety, const std::string& id) {
    auto puts = rig.kite.fake.requests_to("PUT", "/orders/" + variety + "/" + id);
    return puts.empty() ? std::string("<none>") : puts.back().body;
  }

  RoutesRig rig;
  std::uint64_t generation = 0;
};

TEST_F(OrderRoutesTest, ALimitOrderIsModifiedWithTheGivenFieldOnly) {
  const auto id = working("LIMIT");
  auto reply = rig.call("POST", "/api/trading/orders/" + id + "/modify", R"({"price":101.5})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"appOrderID":")" + id +
                            R"(","message":"Modification request accepted","order_id":")" + id +
                            R"(","success":true})");
  // The unchanged quantity and type of the order are not repeated to Kite.
  EXPECT_EQ(put_form("regular", id), "price=101.5");
}

TEST_F(OrderRoutesTest, AMarketTypeOrderAlwaysCarriesItsTypeAndProtection) {
  const auto market = working("MARKET");
  // An empty change is accepted here because the order's own type, MARKET, is added to the form
  // and so it is not empty. The same body on a LIMIT order is refused.
  ASSERT_EQ(rig.call("POST", "/api/trading/orders/" + market + "/modify", "{}").status, 200);
  EXPECT_EQ(put_form("regular", market), "order_type=MARKET&market_protection=-1");

  const auto stop = working("SL-M");
  ASSERT_EQ(
      rig.call("POST", "/api/trading/orders/" + stop + "/modify", R"({"quantity":150})").status,
      200);
  EXPECT_EQ(put_form("regular", stop), "quantity=150&order_type=SL-M&market_protection=-1");
}

// Whether an empty body is acceptable depends on the order's type, which has to be fetched from
// Kite first. That is why one GET is seen although no PUT follows.
TEST_F(OrderRoutesTest, AnEmptyChangeOfALimitOrderIsRefusedAfterItWasResolved) {
  const auto id = working("LIMIT");
  auto reply = rig.call("POST", "/api/trading/orders/" + id + "/modify", "{}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply)["error"], "At least one modification field is required");
  EXPECT_EQ(rig.kite.fake.requests_to("GET", "/orders/" + id).size(), 1u);  // resolved first
  EXPECT_EQ(put_form("regular", id), "<none>");
}

TEST_F(OrderRoutesTest, TheChangedOrderMeetsThePlacementRulesBeforeKiteSeesIt) {
  const auto id = working("LIMIT");
  // The lot is 75, so 80 passes the modification's own rule of being positive and fails only once
  // the changed order is checked against its instrument.
  auto odd = rig.call("POST", "/api/trading/orders/" + id + "/modify", R"({"quantity":80})");
  EXPECT_EQ(odd.status, 400);
  EXPECT_EQ(body_of(odd)["error"],
            "Quantity must be a positive multiple of the instrument lot size");
  // The quantity is valid here; the unknown field x alone gets the body refused, with 422 instead
  // of the 400 used for a broken trading rule.
  auto bad = rig.call("POST", "/api/trading/orders/" + id + "/modify", R"({"quantity":75,"x":1})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(put_form("regular", id), "<none>");
}

TEST_F(OrderRoutesTest, ACoverOrderIsCheckedAsRegularAndSentToItsOwnPath) {
  const auto id = working("LIMIT", "co");
  auto reply = rig.call("POST", "/api/trading/orders/" + id + "/modify", R"({"price":102})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The variety in the path comes from the order at Kite. Sent to the regular path, this change
  // would read as none here.
  EXPECT_EQ(put_form("co", id), "price=102");
}

TEST_F(OrderRoutesTest, AnUnknownOutcomeStillRaisesTheLedgersHighWaterMark) {
  const auto id = working("LIMIT");
  // The reply is lost, so the back end cannot tell whether Kite took the change. It answers with
  // an unknown outcome and still records the larger quantity, because 225 may now be working at
  // Kite.
  rig.kite.fake.fail_next("PUT", "/orders/regular/" + id, KiteFault::drop().after());
  auto reply = rig.call("POST", "/api/trading/orders/" + id + "/modify", R"({"quantity":225})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, R"({"error":"Order outcome unknown; reconcile orders before retrying",)"
                        R"("error_type":"UnknownOutcome","success":false})");
  // The ledger is shared with the request handlers, so its lock is held while the entry is read,
  // and no further request is made before the test ends and releases it.
  std::lock_guard lk(rig.state.placement_ledger->mu);
  const auto& entry = rig.state.placement_ledger->value.acknowledged.at(id);
  EXPECT_EQ(entry.generation, generation);
  EXPECT_EQ(entry.leg.quantity, 225);
}

TEST_F(OrderRoutesTest, AnExitOrderIsReconciledWithItsUnfilledRemainder) {
  // Placed this session as an exit of a position of 150; 75 of its 150 filled.
  KiteOrder o = nfo_order("", "SELL", 150, 75, 100.0);
  auto j = nlohmann::json::parse(kite_json(o));
  j.erase("order_id");
  const auto id = rig.kite.fake.add_order(j.dump());
  o.order_id = id;
  ValidatedLeg placed = *stand_in_validation(
      OrderIntent{kCall, "NFO", "MIS", "SELL", "LIMIT", 150, 100.0}, small_master()[1]);
  // This mark in the ledger is what identifies the order as an exit; Kite's own record of it is a
  // plain SELL.
  placed.exit_position = true;
  {
    // The lock is confined to this block, and the next one likewise, so that both are free before
    // the route runs. The route uses the same ledger and would otherwise wait for a lock its own
    // caller holds.
    std::lock_guard lk(rig.state.placement_ledger->mu);
    rig.state.placement_ledger->value.acknowledged[id] = {generation, placed};
  }
  {
    std::lock_guard lk(rig.state.trading->mu);
    KitePosition p;
    p.exchange = "NFO";
    p.tradingsymbol = "NIFTY25DEC26000CE";
    p.product = "MIS";
    p.instrument_token = kCall;
    p.quantity = 150;
    rig.state.trading->value.positions[position_key_of_position(p)] = p;
    rig.state.trading->value.orders[id] = o;  // as the trading stream delivered it
  }
  // With 75 already filled, a total of 225 leaves 150 to sell, which exactly fits the position of
  // 150.
  auto ok = rig.call("POST", "/api/trading/orders/" + id + "/modify", R"({"quantity":225})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(rig.exit_checks.size(), 2u);  // before and just before sending
  // The check sees the unfilled 150, not the full 225. The order is excluded from the pending
  // exits by its id, or its own open remainder would be counted against it a second time.
  EXPECT_EQ(rig.exit_checks[0].quantity, 150);
  EXPECT_EQ(rig.exit_checks[0].excluded, id);

  // A total of 300 leaves 225 unfilled, more than the 150 held, so it is refused and the count of
  // PUT requests stays at the one from before.
  auto over = rig.call("POST", "/api/trading/orders/" + id + "/modify", R"({"quantity":300})");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(body_of(over)["error"],
            "Exit quantity exceeds current net quantity after pending exits");
  EXPECT_EQ(rig.kite.fake.requests_to("PUT", "/orders/regular/" + id).size(), 1u);
}

TEST_F(OrderRoutesTest, CancellationUsesTheVarietyOfKitesLastHistoryEntry) {
  const auto id = working("LIMIT", "amo");
  auto reply = rig.call("POST", "/api/trading/orders/" + id + "/cancel");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"appOrderID":")" + id +
                            R"(","message":"Cancellation request accepted","order_id":")" + id +
                            R"(","success":true})");
  // The request names only the id, so amo in this path shows that the variety was looked up and
  // not assumed to be regular.
  EXPECT_EQ(rig.kite.fake.requests_to("DELETE", "/orders/amo/" + id).size(), 1u);

  // Kite refuses the second cancellation of the same order; nothing is retried.
  auto again = rig.call("POST", "/api/trading/orders/" + id + "/cancel");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(body_of(again)["error_type"], "InputException");
  // Two calls have made two DELETE requests, one each, so Kite's refusal did not set off another
  // attempt.
  EXPECT_EQ(rig.kite.fake.requests_to("DELETE", "/orders/amo/" + id).size(), 2u);
}

TEST_F(OrderRoutesTest, CancellationRefusals) {
  const auto id = working("LIMIT");
  rig.kite.fake.fail_next("DELETE", "/orders/regular/" + id, KiteFault::drop().after());
  auto unknown = rig.call("POST", "/api/trading/orders/" + id + "/cancel");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(body_of(unknown)["error_type"], "UnknownOutcome");

  // A 65-character id is refused by its form alone, with 400 and its own message, although every
  // character is a digit.
  auto absent = rig.call("POST", "/api/trading/orders/" + std::string(65, '1') + "/cancel");
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(body_of(absent)["error"], "Invalid broker order ID");

  // The feed flag stays down for the rest of the test, so this check comes last. The id used is a
  // real one, which leaves readiness as the reason for the 409.
  rig.state.trading_connected->store(false);
  auto not_ready = rig.call("POST", "/api/trading/orders/" + id + "/cancel");
  EXPECT_EQ(not_ready.status, 409);
  EXPECT_EQ(body_of(not_ready)["error"],
            "Trading feed must be connected and positions synchronized for the current session "
            "before placing orders");
}

TEST_F(OrderRoutesTest, CancelAllAndTheBatchAnswerThroughTheOrderServices) {
  auto all = rig.call("DELETE", "/api/trading/orders");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(body_of(all)["message"], "0 accepted, 0 failed or uncertain");
  EXPECT_EQ(rig.cancel_all_calls.load(), 1);
  // The rig's cancel-all service now returns this error, and the route turns it into the same
  // login answer that other routes give.
  rig.cancel_all_error = ApiError::unauthorized();
  EXPECT_EQ(rig.call("DELETE", "/api/trading/orders").body, kLoginRequired);

  // The unknown field stops the request before the batch service is called, which the count of one
  // batch further down confirms.
  auto refused = rig.call("POST", "/api/trading/orders", R"({"orders":[],"extra":1})");
  EXPECT_EQ(refused.status, 422);
  auto placed = rig.call("POST", "/api/trading/orders",
                         R"({"orders":[{"instrument_token":9604354,"exchange":"NFO",)"
                         R"("product":"MIS","transaction_type":"BUY","order_type":"MARKET",)"
                         R"("quantity":75}],"cancel_all_orders_first":true})");
  EXPECT_EQ(placed.body, R"({"placed":true})");
  ASSERT_EQ(rig.batches.size(), 1u);
  // The service receives the decoded request, so the flag and the quantity show that the route
  // hands both on unchanged.
  EXPECT_TRUE(rig.batches[0].cancel_all_orders_first);
  EXPECT_EQ(rig.batches[0].orders[0].quantity, 75);
}

TEST(OrderServicesTest, RoutesWithoutTheirServiceAnswerNotAvailable) {
  RoutesRig rig;
  // The services are removed before a new router is built from the state, and the request goes to
  // that router's handler directly. The answer is then a plain 501 and not a crash on a null
  // service.
  rig.state.order_services.reset();
  auto handler = lib::build_zerodha_router(rig.state).handler();
  auto cancel =
      rig.kite.run(handler(testing::local_request("POST", "/api/trading/orders/1/cancel")));
  EXPECT_EQ(cancel.status, 501);
  EXPECT_EQ(cancel.body,
            R"({"error":"Order cancellation is not available in this build","error_type":null,)"
            R"("success":false})");
}

// The extra text goes straight after the quantity, so it must begin with its own comma to keep the
// JSON valid.
std::string margin_leg(std::uint32_t token, std::int64_t quantity, std::string extra = "") {
  return R"({"instrument_token":)" + std::to_string(token) +
         R"(,"exchange":"NFO","product":"NRML","transaction_type":"SELL","order_type":"MARKET",)"
         R"("quantity":)" +
         std::to_string(quantity) + extra + "}";
}
std::string margin_body(const std::vector<std::string>& legs) {
  std::string out = R"({"orders":[)";
  for (std::size_t i = 0; i < legs.size(); ++i) out += (i ? "," : "") + legs[i];
  return out + "]}";
}

TEST_F(OrderRoutesTest, TheMarginEstimateSendsCheckedLegsWholeAndPassesKitesDataThrough) {
  // Both legs name the same instrument on purpose. They reach Kite as two entries in the order
  // given, neither merged into 1575 nor split, and the freeze limits are used on this side and not
  // sent on.
  auto reply = rig.call("POST", "/api/trading/margin",
                        margin_body({margin_leg(kCall, 1500, R"(,"freeze_limits":{"NIFTY":1800})"),
                                     margin_leg(kCall, 75)}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = body_of(reply);
  EXPECT_EQ(body["success"], true);
  EXPECT_TRUE(body["data"].is_array());
  auto sent = rig.kite.fake.requests_to("POST", "/margins/orders");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"([{"exchange":"NFO","order_type":"MARKET","price":0.0,"product":"NRML","quantity":1500,)"
      R"("tradingsymbol":"NIFTY25DEC26000CE","transaction_type":"SELL","trigger_price":0.0,)"
      R"("variety":"regular"},{"exchange":"NFO","order_type":"MARKET","price":0.0,)"
      R"("product":"NRML","quantity":75,"tradingsymbol":"NIFTY25DEC26000CE",)"
      R"("transaction_type":"SELL","trigger_price":0.0,"variety":"regular"}])");
}

TEST_F(OrderRoutesTest, MarginEstimateRefusals) {
  // One hundred legs is the upper bound and is accepted; 101 and an empty list get the same range
  // error.
  std::vector<std::string> hundred(100, margin_leg(kCall, 75));
  EXPECT_EQ(rig.call("POST", "/api/trading/margin", margin_body(hundred)).status, 200);
  std::vector<std::string> too_many(101, margin_leg(kCall, 75));
  const char* kRange =
      R"({"error":"Margin estimate requires 1–100 orders","error_type":null,"success":false})";
  EXPECT_EQ(rig.call("POST", "/api/trading/margin", margin_body(too_many)).body, kRange);
  EXPECT_EQ(rig.call("POST", "/api/trading/margin", R"({"orders":[]})").body, kRange);

  // The first leg is valid, but one leg with an unknown instrument refuses the whole estimate, so
  // Kite never prices part of a basket.
  auto absent = rig.call("POST", "/api/trading/margin",
                         margin_body({margin_leg(kCall, 75), margin_leg(12345, 75)}));
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(body_of(absent)["error"], "Margin instrument absent from master");
  auto odd = rig.call("POST", "/api/trading/margin", margin_body({margin_leg(kCall, 10)}));
  EXPECT_EQ(body_of(odd)["error"],
            "Quantity must be a positive multiple of the instrument lot size");
  EXPECT_EQ(rig.call("POST", "/api/trading/margin", R"({"orders":[],"more":1})").status, 422);
  // The single request is the one with a hundred legs; none of the refusals above reached Kite.
  EXPECT_EQ(rig.kite.fake.requests_to("POST", "/margins/orders").size(), 1u);

  // Ending the session comes last because the login it removes is needed by all the calls above.
  // The body is a valid one, so the missing login is what decides the answer.
  rig.kite.store->invalidate_session(generation);
  EXPECT_EQ(rig.call("POST", "/api/trading/margin", margin_body({margin_leg(kCall, 75)})).body,
            kLoginRequired);
}

}  // namespace
}  // namespace zerodha_backend::trading
