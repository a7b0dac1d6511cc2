// The account, funds, holdings and trade-book routes through the Fyers router, against the fake.
#include "fyers-backend/src/routes/account.h"
#include "fyers-backend/tests/routes_rig.h"

#include <gtest/gtest.h>

namespace fyers_test {
namespace {

using nlohmann::json;
using testing::fakes::fyers::fyers_ok;

// The amount is taken as JSON rather than as a number, so a test can also pass null. The commodity
// amount and the id are the same in every row, so a lookup can tell rows apart only by title.
json row(std::string title, json amount) {
  return json{{"commodityAmount", 0},
              {"equityAmount", std::move(amount)},
              {"id", 1},
              {"title", std::move(title)}};
}

// The six headings the balance reads, in another order and letter case, among others.
json six_rows() {
  // "Clear Balance" (99) is the extra row: its amount must not show up in the balance record.
  // Positions matter, because BadFundRowsFailTheBalance edits index 2 ("Adhoc Limit") and index 5
  // ("Collaterals") directly.
  return json::array({row("Clear Balance", 99), row("REALIZED PROFIT AND LOSS", -12.5),
                      row("Adhoc Limit", 0), row("total balance", 1500.0),
                      row("Utilized Amount", 1234.5), row("Collaterals", 250000),
                      row("Limit at start of the day", 0.1)});
}

class FyersAccountRoutes : public FyersRoutesRig {
 protected:
  void SetUp() override { (void)store_session(); }
};

TEST_F(FyersAccountRoutes, TheAccountAnswersFromSettingsWithoutNetwork) {
  // Counted after SetUp has stored the session, so the comparison below covers only calls made by
  // the route itself.
  const auto before = fake_.rest_calls().size();
  auto reply = call("GET", "/api/trading/account");
  EXPECT_EQ(reply.status, 200);
  // Compared as raw text, which also pins the key order and the compact spacing that a parsed
  // comparison would ignore.
  EXPECT_EQ(reply.text,
            R"({"account":{"account_type":"client","user_id":"XY01234","user_name":"XY01234"},)"
            R"("account_type":"client","success":true,"user_id":"XY01234"})");
  EXPECT_EQ(fake_.rest_calls().size(), before);
}

TEST_F(FyersAccountRoutes, TheBalanceRecordReadsSixHeadingsAsText) {
  fake_.on_rest("GET", "/api/v3/funds", fyers_ok({{"fund_limit", six_rows()}}));
  // The query string is there to show that it is not forwarded: the recorded upstream call must
  // have no query.
  auto reply = call("GET", "/api/trading/balance?ignored=1");
  EXPECT_EQ(reply.status, 200) << reply.text;
  // Amounts come back as text in their shortest form, so 1500.0 becomes "1500" and -12.5 stays
  // "-12.5". Fields without a fund heading are empty strings, while stCode stays a number.
  EXPECT_EQ(reply.body, (json{{"data",
                               {{"AdhocMargin", "0"},
                                {"BoardLotLimit", ""},
                                {"Category", "FYERS"},
                                {"CollateralValue", "250000"},
                                {"EntityId", "XY01234"},
                                {"ExposureMarginPrsnt", ""},
                                {"MarginUsed", "1234.5"},
                                {"MarginVarPrsnt", ""},
                                {"Net", "1500"},
                                {"NotionalCash", "0.1"},
                                {"PremiumPrsnt", ""},
                                {"RealizedMtomPrsnt", "-12.5"},
                                {"SpanMarginPrsnt", ""},
                                {"SpecialMarginPrsnt", ""},
                                {"UnrealizedMtomPrsnt", ""},
                                {"stCode", 0},
                                {"stat", "success"}}},
                              {"success", true}}));
  const auto calls = fake_.rest_calls("/api/v3/funds");
  // ASSERT stops the test here, since calls[0] below would be out of range on an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query, std::nullopt);
  EXPECT_EQ(calls[0].headers.get("authorization"),
            "XC4EOD1ZB6-100:" + std::string(kTestAccessToken));
}

TEST_F(FyersAccountRoutes, BadFundRowsFailTheBalance) {
  json missing = json::array();
  for (const auto& r : six_rows()) {
    if (r["title"] != "Adhoc Limit") missing.push_back(r);
  }
  // A valid "Collaterals" row still follows the null one. The expected error shows that the first
  // matching row decides and that the lookup does not move on to a later one.
  json null_first = six_rows();
  null_first.insert(null_first.begin(), row("Collaterals", nullptr));
  json text_amount = six_rows();
  // Numeric text is refused too: "250000" is not converted to a number.
  text_amount[5]["equityAmount"] = "250000";
  json padded = six_rows();
  // Letter case is ignored in titles but spaces are not, so the trailing space makes this heading
  // count as missing.
  padded[2]["title"] = "Adhoc Limit ";
  // The last two cases break the container instead of a row: fund_limit as an object rather than
  // an array, and no fund_limit at all.
  const struct {
    json funds;
    std::string text;
  } cases[] = {
      {json{{"fund_limit", missing}}, "Required Fyers fund heading missing"},
      {json{{"fund_limit", padded}}, "Required Fyers fund heading missing"},
      {json{{"fund_limit", null_first}}, "Invalid Fyers fund amount"},
      {json{{"fund_limit", text_amount}}, "Invalid Fyers fund amount"},
      {json{{"fund_limit", {{"title", "Total Balance"}}}}, "Invalid Fyers funds response"},
      {json::object(), "Invalid Fyers funds response"},
  };
  for (const auto& c : cases) {
    fake_.enqueue_rest("GET", "/api/v3/funds", fyers_ok(c.funds));
    auto reply = call("GET", "/api/trading/balance");
    EXPECT_EQ(reply.status, 400) << c.text;
    EXPECT_EQ(reply.body, error_body(c.text));
  }
}

TEST_F(FyersAccountRoutes, FundAmountSkipsRowsThatAreNotTitledObjects) {
  // The first three rows are a bare number, a title that is not a string and an object without a
  // title; each is passed over without an error. Of the two "Total Balance" rows the first wins,
  // giving 7 and not 8.
  const json rows = json::array({1, json{{"title", 5}}, json{{"equityAmount", 3}},
                                 row("Total Balance", 7), row("Total Balance", 8)});
  EXPECT_EQ(fyers_backend::routes::fyers_fund_amount(rows, "TOTAL BALANCE"), 7.0);
  // The whole title must match, so the prefix "Total" does not find "Total Balance".
  EXPECT_EQ(fyers_backend::routes::fyers_fund_amount(rows, "Total"),
            std::unexpected(std::string("Required Fyers fund heading missing")));
}

TEST_F(FyersAccountRoutes, HoldingsAndTradesPassTheirRowsThrough) {
  const json holding = {{"symbol", "NSE:SBIN-EQ"}, {"quantity", 10}, {"costPrice", 512.3}};
  const json trade = {{"orderNumber", "25010100000001"}, {"tradedQty", 75}};
  fake_.on_rest(
      "GET", "/api/v3/holdings",
      fyers_ok({{"holdings", json::array({holding})}, {"overall", {{"count_total", 1}}}}));
  fake_.on_rest("GET", "/api/v3/tradebook", fyers_ok({{"tradeBook", json::array({trade})}}));
  // Only the list is passed on, unchanged, under "data"; the "overall" summary beside it is
  // dropped.
  EXPECT_EQ(call("GET", "/api/trading/holdings").body,
            (json{{"data", json::array({holding})}, {"success", true}}));
  EXPECT_EQ(call("GET", "/api/trading/trades").body,
            (json{{"data", json::array({trade})}, {"success", true}}));
  // This queued reply is served ahead of the standing one registered above. A reply without
  // "holdings" gives null data and still succeeds, unlike a missing fund_limit, which fails the
  // balance.
  fake_.enqueue_rest("GET", "/api/v3/holdings", fyers_ok({{"overall", json::object()}}));
  EXPECT_EQ(call("GET", "/api/trading/holdings").text, R"({"data":null,"success":true})");
}

TEST_F(FyersAccountRoutes, AClientFailurePassesThroughWithItsStatus) {
  // SetUp has already stored a session, so the request gets as far as the fake and is refused
  // there. The client's 503 must reach the caller, not the 400 used for malformed fund data.
  fake_.revoke_access_tokens();
  auto reply = call("GET", "/api/trading/trades");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, error_body("Fyers authentication expired. Sign in again."));
}

}  // namespace
}  // namespace fyers_test
