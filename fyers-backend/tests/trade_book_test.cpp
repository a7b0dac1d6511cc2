/*
 * Checks the comparison of three reports from the broker: day quantities of the positions, the
 * trade book and the filled quantities of the orders. Each case gives the three as JSON text with
 * the error expected, or nullptr where they agree. Trades are first checked one by one for
 * account, identity, quantity and side; their sums must then match the fills of each order and the
 * bought and sold quantities of each symbol and product.
 */
#include "fyers-backend/src/state/trade_book.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using fyers_backend::state::fyers_check_trade_book;

// The same account is written into the rows made by trade(), so the two must be changed together.
constexpr const char* kClient = "XA00001";

// A trade of order `order` with number `number`, `qty` on `side`, of NSE:X MARGIN.
std::string trade(const char* order, const char* number, const char* qty, const char* side,
                  const char* extra = "") {
  // `qty` and `side` go in unquoted, so a case can pass a number or, with its own quotes, a text.
  // `extra` comes last, and as the parser keeps the last of a repeated key, an "exchange" given
  // there replaces the 10.
  return std::string(R"({"clientId":"XA00001","orderNumber":")") + order + R"(","tradeNumber":")" +
         number + R"(","exchange":10,"tradedQty":)" + qty + R"(,"side":)" + side +
         R"(,"symbol":"NSE:X","productType":"MARGIN")" + extra + "}";
}

TEST(FyersTradeBookCheck, EveryDisagreementIsFoundInOrderWithItsText) {
  struct Case {
    const char* name;
    std::string positions;
    std::string trades;
    std::string orders;
    const char* error;  // nullptr: consistent
  };
  const std::string buy50 =
      R"([{"symbol":"NSE:X","productType":"MARGIN","dayBuyQty":50,"daySellQty":0}])";
  const std::string order50 = R"([{"order_id":"1","filled_quantity":50}])";
  // A trade is known by its number within its exchange. A repeat is skipped before its quantity
  // and side are read, so "bad" and side 7 pass, while the same number on exchange 11 counts
  // again: 25 + 25 = 50. An account may be left out, but a null or differing one is refused. Of
  // two position rows for one symbol and product, the first uses up the traded 50 and the second
  // is held against 0. Quantities missing from an order or a position count as 0.
  const std::vector<Case> cases = {
      {"nothing at all",
       R"([{"symbol":"NSE:X","productType":"MARGIN","dayBuyQty":0}, {"symbol":"NSE:Y"}])", "[]",
       R"([{"order_id":"1","filled_quantity":0},{"order_id":"2"}])", nullptr},
      {"no trade book", "[]", "null", "[]", "Invalid Fyers trade book"},
      {"25 and 25 against 50", buy50,
       "[" + trade("1", "t1", "25", "1") + "," + trade("1", "t2", "\"25\"", "\"1\"") + "]", order50,
       nullptr},
      {"one trade of 25 against 50", buy50, "[" + trade("1", "t1", "25", "1") + "]", order50,
       "Fyers order fills and trade book differ; reconcile again"},
      {"fills without trades", buy50, "[]", order50,
       "Fyers order fills and trade book differ; reconcile again"},
      {"a repeated trade counts once, unchecked",
       R"([{"symbol":"NSE:X","productType":"MARGIN","dayBuyQty":25}])",
       "[" + trade("1", "t1", "25", "1") + "," + trade("1", "t1", "\"bad\"", "7") + "]",
       R"([{"order_id":"1","filled_quantity":25}])", nullptr},
      {"one number on two exchanges is two trades", buy50,
       "[" + trade("1", "t1", "25", "1") + "," + trade("1", "t1", "25", "1", R"(,"exchange":11)") +
           "]",
       order50, nullptr},
      {"another account", "[]",
       R"([{"clientId":"XB00002","orderNumber":"1","tradeNumber":"t1","tradedQty":1,"side":1}])",
       "[]", "Fyers trade belongs to another account"},
      {"clientId null", "[]",
       R"([{"clientId":null,"orderNumber":"1","tradeNumber":"t1","tradedQty":1,"side":1}])", "[]",
       "Fyers trade belongs to another account"},
      {"client_id of another account", "[]",
       R"([{"clientId":"XA00001","client_id":"XB","orderNumber":"1","tradeNumber":"t1","tradedQty":1,"side":1}])",
       "[]", "Fyers trade belongs to another account"},
      {"no account named", R"([{"symbol":"S","productType":"P","dayBuyQty":1}])",
       R"([{"orderNumber":"1","tradeNumber":"t1","tradedQty":1,"side":1,"symbol":"S","productType":"P"}])",
       R"([{"order_id":"1","filled_quantity":1}])", nullptr},
      {"identity missing", "[]", R"([{"orderNumber":"1","tradeNumber":"","tradedQty":1,"side":1}])",
       "[]", "Fyers trade identity missing"},
      {"a trade that is not an object", "[]", "[5]", "[]", "Fyers trade identity missing"},
      {"quantity 0", "[]", "[" + trade("1", "t1", "\"0\"", "1") + "]", "[]",
       "Invalid Fyers trade quantity"},
      {"quantity 2.5", "[]", "[" + trade("1", "t1", "\"2.5\"", "1") + "]", "[]",
       "Invalid Fyers whole quantity"},
      {"side 2", "[]", "[" + trade("1", "t1", "1", "2") + "]", "[]", "Invalid Fyers trade side"},
      {"a trade of an unknown order", "[]", "[" + trade("9", "t1", "1", "1") + "]", "[]",
       "Fyers trades contain orders absent from order book"},
      {"positions not an array", "{}", "[]", "[]", "Invalid Fyers positions"},
      {"dayBuyQty 10 against 15", R"([{"symbol":"NSE:X","productType":"MARGIN","dayBuyQty":10}])",
       "[" + trade("1", "t1", "15", "1") + "]", R"([{"order_id":"1","filled_quantity":15}])",
       "Fyers positions do not yet reflect trades"},
      {"fills missing from the position report", "[]", "[" + trade("1", "t1", "15", "-1") + "]",
       R"([{"order_id":"1","filled_quantity":15}])",
       "Fyers trade book contains fills missing from position report"},
      {"a row without daySellQty", R"([{"symbol":"NSE:X","productType":"MARGIN","dayBuyQty":0}])",
       "[" + trade("1", "t1", "15", "-1") + "]", R"([{"order_id":"1","filled_quantity":15}])",
       "Fyers trade book contains fills missing from position report"},
      {"two rows of one symbol and product: the second against 0",
       R"([{"symbol":"NSE:X","productType":"MARGIN","dayBuyQty":50},{"symbol":"NSE:X","productType":"MARGIN","dayBuyQty":50}])",
       "[" + trade("1", "t1", "50", "1") + "]", order50,
       "Fyers positions do not yet reflect trades"},
      {"two rows of one symbol and product, the second empty",
       R"([{"symbol":"NSE:X","productType":"MARGIN","dayBuyQty":50},{"symbol":"NSE:X","productType":"MARGIN","dayBuyQty":0}])",
       "[" + trade("1", "t1", "50", "1") + "]", order50, nullptr},
      {"a day quantity that is not whole", R"([{"symbol":"NSE:X","dayBuyQty":1.5}])", "[]", "[]",
       "Invalid Fyers whole quantity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<broker_core::orders::SharedJson> orders;
    // The parsed array is a temporary that lives until the loop ends, so its elements can be moved
    // into the shared orders without a copy.
    for (auto& order : nlohmann::json::parse(c.orders)) {
      orders.push_back(std::make_shared<const nlohmann::json>(std::move(order)));
    }
    const auto checked = fyers_check_trade_book(nlohmann::json::parse(c.positions),
                                                nlohmann::json::parse(c.trades), orders, kClient);
    if (c.error == nullptr) {
      // gtest evaluates the streamed part only when the check fails, so error() is not called on a
      // result that holds no error.
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      // A case that wrongly passes ends the whole test here, because error() may not be read from
      // a success; the cases after it are then not run.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
