/*
 * Feeds positions, trades and cached orders to `dhan_reconcile_fills` and compares the outcome
 * with agreement or one exact error text. The small builders write JSON text, `check` parses it
 * and turns the orders into cached records, and a table of cases runs through that path. A second
 * test takes the broker's samples instead and edits copies of them step by step. Inputs with more
 * than one fault also pin the order of the phases: trades are read first, then compared with the
 * orders, then with the positions.
 */
#include "dhan-backend/src/state/fills.h"
#include "dhan-backend/src/normalize/orders.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dhan_backend::state {
namespace {

using nlohmann::json;
using Orders = std::vector<lib::SharedJson>;

// The account `check` reconciles for. `trade` writes the same id into its JSON, so changing only
// one of them turns the rows built with `trade` into account mismatches.
constexpr std::string_view kClient = "1000000009";

// The records a cache keyed by order id holds, in id order.
Orders orders_of(const std::string& text) {
  // The map sorts ids as text, so "10" comes before "9"; the order in which the JSON lists the
  // records is lost.
  std::map<std::string, lib::SharedJson, std::less<>> cache;
  for (const json& order : json::parse(text)) {
    // A record without an `order_id` gets the empty key. A numeric id goes through the same text
    // conversion as a string one.
    const std::string id =
        order.contains("order_id") ? normalize::dhan_json_text(order["order_id"]) : "";
    // `emplace` keeps the first record of an id and drops later ones, so two orders with the same
    // id, or two without any, leave one entry.
    cache.emplace(id, std::make_shared<const json>(order));
  }
  Orders orders;
  for (const auto& [id, order] : cache) orders.push_back(order);
  return orders;
}

// Folds success and failure into one string, so a single comparison covers both. Text that is not
// JSON throws from `json::parse` before the reconciliation runs, which marks a badly built case
// and not a disagreement.
std::string check(const std::string& positions, const std::string& trades,
                  const std::string& orders) {
  const auto agreed =
      dhan_reconcile_fills(json::parse(positions), json::parse(trades), orders_of(orders), kClient);
  return agreed ? "agree" : agreed.error();
}

// A trade of the account: order `order`, execution `id`, quantity `qty` (raw JSON), side and
// product as given, on NSE_FNO security 35000.
std::string trade(const std::string& order, const std::string& id, const std::string& qty,
                  const std::string& side = "BUY", const std::string& product = "INTRADAY") {
  // `order` and `id` are spliced in raw as well, so the caller supplies the quotes: R"("A1")"
  // becomes a string, 11 a number and null a JSON null. `side` and `product` are quoted here and
  // must come without quotes.
  return R"({"dhanClientId":"1000000009","orderId":)" + order + R"(,"exchangeTradeId":)" + id +
         R"(,"exchangeSegment":"NSE_FNO","securityId":"35000","productType":")" + product +
         R"(","transactionType":")" + side + R"(","tradedQuantity":)" + qty + "}";
}

// `quantities` is a run of JSON members without braces; when it is empty the comma before it is
// left out too, so the object stays valid. `security` is raw JSON, while `product` is quoted here.
// The default product "I" has to match the "INTRADAY" that `trade` writes by default, so the
// agreeing rows also test that the two spellings are equal.
std::string position(const std::string& quantities, const std::string& product = "I",
                     const std::string& security = R"("35000")") {
  return R"({"exchangeSegment":"NSE_FNO","securityId":)" + security + R"(,"productType":")" +
         product + R"(")" + (quantities.empty() ? "" : "," + quantities) + "}";
}

// This position and the order below describe the same 75 bought, which trades of 50 and 25, or a
// single one of 75, complete.
const std::string kBought75 = R"("dayBuyQty":75,"daySellQty":0)";
const std::string kOrder75 = R"([{"order_id":"A1","filled_quantity":75}])";

// Several rows hold two faults to show which is reported. In "orders before positions" the
// positions are not even an array, yet the order's 75 against 50 traded is what comes back.
TEST(DhanReconcileFills, TheFirstDisagreementInPhaseOrder) {
  struct Case {
    const char* name;
    std::string positions, trades, orders;
    // "agree" or the full error text. "An account as a number" expects the quantity error on
    // purpose: reaching it shows that a numeric client id passed the account check.
    std::string result;
  };
  // Worked numbers: a repeated T1 counts once, so 50 + 50 + 25 is 75 and not 125. A total of 100
  // less a carry of 100 leaves nothing bought today, which agrees with no trades. The overflow
  // rows add 1 to the largest signed 64-bit value: across two orders on the same side for the
  // per-key sum, and across a BUY and a SELL of one order for the per-order sum. In the last row
  // T1 counts on both segments, 50 + 25 = 75, so the order agrees and only the BSE_FNO position is
  // missing.
  const std::vector<Case> cases = {
      {"all empty", "[]", "[]", "[]", "agree"},
      {"one order in all three", "[" + position(kBought75) + "]",
       "[" + trade(R"("A1")", R"("T1")", "50") + "," + trade(R"("A1")", R"("T2")", "25") + "]",
       kOrder75, "agree"},
      {"one execution reported twice counts once", "[" + position(kBought75) + "]",
       "[" + trade(R"("A1")", R"("T1")", "50") + "," + trade(R"("A1")", R"("T1")", "50") + "," +
           trade(R"("A1")", R"("T2")", "25") + "]",
       kOrder75, "agree"},
      {"ids as numbers match ids as text", "[" + position(kBought75, "INTRADAY", "35000") + "]",
       "[" + trade("1", "11", "75") + "]", R"([{"order_id":"1","filled_quantity":"75"}])", "agree"},
      {"a cached order without fills and no trades", "[]", "[]", R"([{"order_id":"A1"}])", "agree"},
      {"bought today is the total less the carry",
       "[" + position(R"("buyQty":100,"carryForwardBuyQty":100,"sellQty":0)") + "]", "[]", "[]",
       "agree"},
      {"the total alone when nothing is carried",
       "[" + position(R"("buyQty":"75","sellQty":0)", "INTRADAY") + "]",
       "[" + trade(R"("A1")", R"("T1")", "75") + "]", kOrder75, "agree"},
      {"margin products on both sides", "[" + position(kBought75, "MARGIN") + "]",
       "[" + trade(R"("A1")", R"("T1")", "75", "BUY", "M") + "]", kOrder75, "agree"},
      {"a sell", "[" + position(R"("dayBuyQty":0,"daySellQty":75)", "C") + "]",
       "[" + trade(R"("A1")", R"("T1")", "75", "SELL", "C") + "]", kOrder75, "agree"},

      {"trades not an array", "[]", "{}", "[]", "Dhan trade snapshot was not an array"},
      {"another account", "[]",
       R"([{"dhanClientId":"1000000010","orderId":"A1","exchangeTradeId":"T1"}])", "[]",
       "Dhan trade belongs to another client account"},
      {"no account", "[]", R"([{"orderId":"A1","exchangeTradeId":"T1","tradedQuantity":1}])", "[]",
       "Dhan trade belongs to another client account"},
      {"an account as a number", "[]",
       R"([{"dhanClientId":1000000009,"orderId":"A1","exchangeTradeId":"T1","tradedQuantity":0}])",
       "[]", "Invalid Dhan traded quantity"},
      {"no order id", "[]", "[" + trade(R"("")", R"("T1")", "1") + "]", "[]",
       "Dhan trade identity missing"},
      {"no trade id", "[]", "[" + trade(R"("A1")", "null", "1") + "]", "[]",
       "Dhan trade identity missing"},
      {"zero traded", "[]", "[" + trade(R"("A1")", R"("T1")", "0") + "]", "[]",
       "Invalid Dhan traded quantity"},
      {"zero traded as text", "[]", "[" + trade(R"("A1")", R"("T1")", R"("0")") + "]", "[]",
       "Invalid Dhan traded quantity"},
      {"negative traded", "[]", "[" + trade(R"("A1")", R"("T1")", "-5") + "]", "[]",
       "Invalid Dhan traded quantity"},
      {"fractional traded text", "[]", "[" + trade(R"("A1")", R"("T1")", R"("1.5")") + "]", "[]",
       "Invalid whole quantity in Dhan response"},
      {"no traded quantity", "[]",
       R"([{"dhanClientId":"1000000009","orderId":"A1","exchangeTradeId":"T1"}])", "[]",
       "Invalid whole quantity in Dhan response"},
      {"per-key overflow", "[]",
       "[" + trade(R"("A1")", R"("T1")", "9223372036854775807") + "," +
           trade(R"("A2")", R"("T2")", "1") + "]",
       "[]", "Dhan trade quantity overflow"},
      {"per-order overflow", "[]",
       "[" + trade(R"("A1")", R"("T1")", "9223372036854775807") + "," +
           trade(R"("A1")", R"("T2")", "1", "SELL") + "]",
       "[]", "Dhan order fill overflow"},
      {"trades lag the order", "[" + position(kBought75) + "]",
       "[" + trade(R"("A1")", R"("T1")", "50") + "]", kOrder75,
       "Dhan order fills and trade book differ; waiting for authoritative reconciliation"},
      {"an order's fill that does not read", "[]", "[]",
       R"([{"order_id":"A1","filled_quantity":"lots"}])",
       "Invalid whole quantity in Dhan response"},
      {"a trade of an order not cached, positions agreeing", "[" + position(kBought75) + "]",
       "[" + trade(R"("A9")", R"("T1")", "75") + "]", "[]",
       "Dhan trade book contains fills missing from the order snapshot"},
      {"orders before positions", "{}", "[" + trade(R"("A1")", R"("T1")", "50") + "]", kOrder75,
       "Dhan order fills and trade book differ; waiting for authoritative reconciliation"},
      {"positions not an array", "{}", "[]", "[]", "Dhan position snapshot was not an array"},
      {"bought today without a trade", "[" + position(R"("dayBuyQty":50,"daySellQty":0)") + "]",
       "[]", "[]",
       "Dhan positions lag executed trades; trading remains disarmed until reports agree"},
      {"a position without any total", "[" + position("") + "]", "[]", "[]",
       "Invalid whole quantity in Dhan response"},
      {"a day quantity that does not read",
       "[" + position(R"("dayBuyQty":"1.5","daySellQty":0)") + "]", "[]", "[]",
       "Invalid whole quantity in Dhan response"},
      {"a carry that does not read",
       "[" + position(R"("buyQty":0,"carryForwardBuyQty":null,"sellQty":0)") + "]", "[]", "[]",
       "Invalid whole quantity in Dhan response"},
      {"a trade with no position", "[]", "[" + trade(R"("A1")", R"("T1")", "25") + "]",
       R"([{"order_id":"A1","filled_quantity":25}])",
       "Dhan positions are missing an executed trade; waiting for reconciliation"},
      {"a trade of another product", "[" + position(kBought75, "CNC") + "]",
       "[" + trade(R"("A1")", R"("T1")", "75") + "]", kOrder75,
       "Dhan positions lag executed trades; trading remains disarmed until reports agree"},
      {"the same execution on two segments counts twice",
       "[" + position(R"("dayBuyQty":50,"daySellQty":0)") + "]",
       "[" + trade(R"("A1")", R"("T1")", "50") + "," +
           R"({"dhanClientId":"1000000009","orderId":"A1","exchangeTradeId":"T1",)"
           R"("exchangeSegment":"BSE_FNO","securityId":"35000","productType":"I",)"
           R"("transactionType":"BUY","tradedQuantity":25})" +
           "]",
       kOrder75, "Dhan positions are missing an executed trade; waiting for reconciliation"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, since the loop goes on after one and the line number is
    // the same for each row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.positions, c.trades, c.orders), c.result);
  }
}

// The broker's published samples: a TCS buy of 40 in the trade book (INTRADAY) and a CNC holding
// of 40 bought today in the positions.
TEST(DhanReconcileFills, PublishedSamples) {
  const json trades = tests::fixture_json("trades.json");
  const json positions = tests::fixture_json("positions.json");
  // The order's 40 filled equals the sample trade, so the order phase passes and the difference in
  // product is left to decide.
  const Orders order = orders_of(R"([{"order_id":"112111182045","filled_quantity":40}])");
  auto agreed = dhan_reconcile_fills(positions, trades, order, "1000000009");
  // Fatal on purpose: `error()` below may only be read when there is no value.
  ASSERT_FALSE(agreed.has_value());
  EXPECT_EQ(agreed.error(),
            "Dhan positions lag executed trades; trading remains disarmed until reports agree");

  // Works on a copy, so `positions` keeps the published CNC product; the later variants build on
  // this agreeing one.
  json intraday = positions;
  intraday[0]["productType"] = "INTRADAY";
  EXPECT_TRUE(dhan_reconcile_fills(intraday, trades, order, "1000000009").has_value());
  // Without the day keys, today's purchase has to come from the total less the carry, and it must
  // still give the 40 traded.
  json day_keys_missing = intraday;
  day_keys_missing[0].erase("dayBuyQty");
  day_keys_missing[0].erase("daySellQty");
  EXPECT_TRUE(dhan_reconcile_fills(day_keys_missing, trades, order, "1000000009").has_value());
  // A carry of 10 is taken off the total, so today's purchase no longer equals the 40 traded,
  // although no trade or order changed.
  day_keys_missing[0]["carryForwardBuyQty"] = 10;
  EXPECT_EQ(dhan_reconcile_fills(day_keys_missing, trades, order, "1000000009").error(),
            "Dhan positions lag executed trades; trading remains disarmed until reports agree");

  // Positions and trades still agree here, so the empty order cache alone causes the error.
  EXPECT_EQ(dhan_reconcile_fills(intraday, trades, {}, "1000000009").error(),
            "Dhan trade book contains fills missing from the order snapshot");
  EXPECT_EQ(dhan_reconcile_fills(intraday, trades, order, "1000000001").error(),
            "Dhan trade belongs to another client account");
}

}  // namespace
}  // namespace dhan_backend::state
