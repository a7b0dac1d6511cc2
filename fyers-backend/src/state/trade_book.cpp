#include "fyers-backend/src/state/trade_book.h"

#include "foundation/src/json/members.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/normalize/orders.h"

#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace fyers_backend::state {

namespace {

using foundation::json::find_member;

using TradeIdentity = std::pair<std::string, std::string>;  // (exchange, tradeNumber)
using SideKey = std::tuple<std::string, std::string, int>;  // (symbol, productType, side)

std::string text_of(const nlohmann::json& object, const char* key) {
  return lib::fyers_json_text(find_member(object, key));
}

std::unexpected<std::string> fail(const char* text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<void, std::string> fyers_check_trade_book(const nlohmann::json& positions,
                                                        const nlohmann::json& trade_book,
                                                        std::span<const nlohmann::json> orders,
                                                        std::string_view client_id) {
  if (!trade_book.is_array()) return fail("Invalid Fyers trade book");
  std::set<TradeIdentity> seen;
  std::map<std::string, std::int64_t> order_fills;
  std::map<SideKey, std::int64_t> side_fills;
  for (const auto& trade : trade_book) {
    for (const char* key : {"clientId", "client_id"}) {
      const nlohmann::json* owner = find_member(trade, key);
      if (owner == nullptr) continue;
      const std::string owner_text = lib::fyers_json_text(owner);
      if (owner_text.empty() || owner_text != client_id) {
        return fail("Fyers trade belongs to another account");
      }
    }
    std::string order_number = text_of(trade, "orderNumber");
    std::string trade_number = text_of(trade, "tradeNumber");
    if (order_number.empty() || trade_number.empty()) return fail("Fyers trade identity missing");
    if (!seen.emplace(text_of(trade, "exchange"), std::move(trade_number)).second) continue;
    const auto quantity = normalize::fyers_whole_quantity(find_member(trade, "tradedQty"));
    if (!quantity) return std::unexpected(quantity.error());
    if (*quantity < 1) return fail("Invalid Fyers trade quantity");
    const auto side = normalize::fyers_whole_quantity(find_member(trade, "side"));
    if (!side) return std::unexpected(side.error());
    if (*side != 1 && *side != -1) return fail("Invalid Fyers trade side");
    // Sums of real trade quantities stay far inside the range; saturate rather than wrap.
    auto add = [q = *quantity](std::int64_t& sum) {
      if (__builtin_add_overflow(sum, q, &sum)) sum = INT64_MAX;
    };
    add(order_fills[std::move(order_number)]);
    add(side_fills[SideKey{text_of(trade, "symbol"), text_of(trade, "productType"),
                           static_cast<int>(*side)}]);
  }
  for (const auto& order : orders) {
    std::int64_t filled = 0;
    if (const nlohmann::json* value = find_member(order, "filled_quantity")) {
      const auto read = normalize::fyers_whole_quantity(value);
      if (!read) return std::unexpected(read.error());
      filled = *read;
    }
    std::int64_t traded = 0;
    if (auto it = order_fills.find(text_of(order, "order_id")); it != order_fills.end()) {
      traded = it->second;
      order_fills.erase(it);
    }
    if (filled != traded) return fail("Fyers order fills and trade book differ; reconcile again");
  }
  if (!order_fills.empty()) return fail("Fyers trades contain orders absent from order book");
  if (!positions.is_array()) return fail("Invalid Fyers positions");
  for (const auto& position : positions) {
    for (const auto& [key, side] : {std::pair{"dayBuyQty", 1}, std::pair{"daySellQty", -1}}) {
      const nlohmann::json* value = find_member(position, key);
      if (value == nullptr) continue;
      const auto day = normalize::fyers_whole_quantity(value);
      if (!day) return std::unexpected(day.error());
      std::int64_t traded = 0;
      auto it = side_fills.find(
          SideKey{text_of(position, "symbol"), text_of(position, "productType"), side});
      if (it != side_fills.end()) {
        traded = it->second;
        side_fills.erase(it);
      }
      if (*day != traded) return fail("Fyers positions do not yet reflect trades");
    }
  }
  if (!side_fills.empty())
    return fail("Fyers trade book contains fills missing from position report");
  return {};
}

}  // namespace fyers_backend::state
