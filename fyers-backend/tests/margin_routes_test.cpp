// POST /api/trading/margin through the dispatcher against the fake Fyers' margin service: 1 to 50
// legs checked like orders and sent in one read request, nothing sent for a bad leg, and the
// reply's fixed shape.
#include "fyers-backend/src/routes/margin.h"

#include "fyers-backend/tests/trading_rig.h"

#include <gtest/gtest.h>

#include <mutex>

namespace fyers_test {
namespace {

using nlohmann::json;
namespace fake = testing::fakes::fyers;
using fake::kFakeMarginPath;

constexpr std::string_view kCount = "Fyers margin estimates require 1\u201350 orders";

class MarginRoutesTest : public TradingRig {
 protected:
  // One leg is worth 75 × 100.0 = 7,500, the base of the totals expected below. A quantity of 75
  // passes the lot size check, while 10 does not.
  static json leg(std::string side = "BUY", std::int64_t quantity = 75) {
    return json{{"exchange", "NFO"},       {"instrument_token", 101}, {"order_type", "LIMIT"},
                {"price", 100.0},          {"product", "NRML"},       {"quantity", quantity},
                {"transaction_type", side}};
  }
  // Sides alternate from BUY, so two legs hold one of each.
  static std::string legs(std::size_t n) {
    json orders = json::array();
    for (std::size_t i = 0; i < n; ++i) orders.push_back(leg(i % 2 == 0 ? "BUY" : "SELL"));
    return json{{"orders", orders}}.dump();
  }
  RouteReply estimate(std::string body) {
    return with_clock_running([&] { return call("POST", "/api/trading/margin", body); });
  }
  // Read from the fake's own record of requests, so it shows what really left the back end. A body
  // that is not JSON throws and fails the test.
  std::vector<json> sent() const {
    std::vector<json> out;
    for (const auto& c : fake_.rest_calls(kFakeMarginPath)) out.push_back(json::parse(c.body));
    return out;
  }
};

TEST_F(MarginRoutesTest, TwoLegsGiveFyersTotalAndAvailableInTheFixedShape) {
  book_.set_margin_available(50000.5);
  const auto reply = estimate(legs(2));
  EXPECT_EQ(reply.status, 200);
  // Two legs of 7,500 give 15,000.0, the sell adding to the total like the buy. Comparing the raw
  // text also fixes the key order, the ".0" and the nulls for the figures that are not given.
  EXPECT_EQ(reply.text,
            R"({"available":50000.5,"data":[{"brokerage":null,"exposure":null,"span":null,)"
            R"("total":15000.0}],"success":true})");
  ASSERT_EQ(sent().size(), 1u);
  // The Fyers order bodies, untagged, in the legs' order.
  const json bodies = sent()[0]["data"];
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["side"], 1);
  // A sell goes out as -1 and a buy as 1, so the order of the two values also proves the order of
  // the legs.
  EXPECT_EQ(bodies[1]["side"], -1);
  EXPECT_EQ(bodies[0]["symbol"], "NSE:NIFTY101CE");
  // An order tag is left empty in an estimate, and NRML is sent under the name MARGIN.
  EXPECT_EQ(bodies[0]["orderTag"], "");
  EXPECT_EQ(bodies[0]["productType"], "MARGIN");
  // The request holds `data` and no other key.
  EXPECT_EQ(sent()[0].size(), 1u);
  // A read: nothing journalled, no order request.
  EXPECT_EQ(journal_json(), json::object());
  EXPECT_TRUE(fake_.rest_calls(fake::kFakeOrderSyncPath).empty());
}

// Fifty is the largest list allowed, and it must not be split: 50 × 75 × 100.0 = 375,000.
TEST_F(MarginRoutesTest, FiftyLegsGoInOneRequest) {
  const auto reply = estimate(legs(50));
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["data"][0]["total"], 50 * 75 * 100.0);
  EXPECT_EQ(reply.body["available"], 500000.0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0]["data"].size(), 50u);
}

TEST_F(MarginRoutesTest, ABadListSendsNothing) {
  // These 51 entries are plain numbers, not legs. Getting the count error for them, not the intent
  // error, shows which check comes first.
  json unreadable = json::array();
  for (int i = 0; i < 51; ++i) unreadable.push_back(i);
  json with_client = leg();
  // A leg is refused for a key it should not have, here one that names an account.
  with_client["client_id"] = "XY01234";
  struct Case {
    std::string body;
    std::string error;
  };
  // In several rows good legs come before the bad one. All legs must therefore be checked before
  // anything is sent, or a partial request would go out. A missing list, a list of the wrong type
  // and an empty body all count as no legs.
  const std::vector<Case> cases{
      {legs(51), std::string(kCount)},
      // Counted before any leg is read.
      {json{{"orders", unreadable}}.dump(), std::string(kCount)},
      {R"({"orders":[]})", std::string(kCount)},
      {R"({"legs":[]})", std::string(kCount)},
      {R"({"orders":{}})", std::string(kCount)},
      {"", std::string(kCount)},
      {"[]", std::string(kCount)},
      {json{{"orders", {leg(), with_client}}}.dump(), "Invalid margin intent"},
      {json{{"orders", {leg(), 7}}}.dump(), "Invalid margin intent"},
      {json{{"orders", {leg(), leg(), leg("BUY", 10)}}}.dump(),
       "Quantity must be a positive multiple of the instrument lot size"},
      {R"({"orders":[{"exchange":"NFO","instrument_token":999,"order_type":"LIMIT","price":1.0,)"
       R"("product":"NRML","quantity":75,"transaction_type":"BUY"}]})",
       "Fyers instrument is absent from the current catalog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = estimate(c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error_body(c.error));
  }
  // Checked after all rows, so a single request from any of them fails the test.
  EXPECT_TRUE(sent().empty());
}

TEST_F(MarginRoutesTest, ATotalThatIsNoNumberFailsAndAMissingAvailableIsNull) {
  struct Case {
    json data;
    int status;
    std::string text;
  };
  // The total must be a JSON number: the text "15000" is not converted. The available amount is
  // passed on as it came, even as "n/a", and becomes null when absent. An integer total of 12500
  // is written as 12500.0.
  const std::vector<Case> cases{
      {json{{"margin_total", "15000"}, {"margin_avail", 1.0}}, 400,
       R"({"error":"Fyers margin total missing","success":false})"},
      {json{{"margin_avail", 1.0}}, 400,
       R"({"error":"Fyers margin total missing","success":false})"},
      {json{{"margin_total", nullptr}}, 400,
       R"({"error":"Fyers margin total missing","success":false})"},
      {json{{"margin_total", 12500}}, 200,
       R"({"available":null,"data":[{"brokerage":null,"exposure":null,"span":null,)"
       R"("total":12500.0}],"success":true})"},
      {json{{"margin_total", 12500.25}, {"margin_avail", "n/a"}}, 200,
       R"({"available":"n/a","data":[{"brokerage":null,"exposure":null,"span":null,)"
       R"("total":12500.25}],"success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    // Queues the answer for the one estimate that follows; each row needs its own.
    book_.answer_next(std::string(kFakeMarginPath), fake::fyers_ok({{"data", c.data}}));
    const auto reply = estimate(legs(1));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.text, c.text);
  }
  book_.answer_next(std::string(kFakeMarginPath), fake::fyers_ok());
  EXPECT_EQ(estimate(legs(1)).body, error_body("Fyers margin total missing"));
  // A refusal by Fyers keeps its code and message in the error, unlike a reply that merely lacks
  // the total.
  book_.answer_next(std::string(kFakeMarginPath), fake::fyers_error(-50, "Invalid input"));
  EXPECT_EQ(estimate(legs(1)).body, error_body("Fyers rejected request (-50): Invalid input"));
}

// An estimate places nothing, so the hold on orders does not stop it.
TEST_F(MarginRoutesTest, AnEstimateWorksWhileOrdersAreHeld) {
  {
    // A pending intent is placed straight into the shared state, under the mutex that guards it,
    // to stand for an order change whose outcome is still open.
    std::lock_guard lock(state().trading_mu);
    state().trading.pending_intents.insert_or_assign("modify-1-x", json{{"id", "1"}});
  }
  // The market feed is marked as down too, and neither condition may stop the estimate.
  state().market_feed_live.store(false);
  EXPECT_EQ(estimate(legs(2)).status, 200);
  EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace fyers_test
