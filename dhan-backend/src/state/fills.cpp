#include "dhan-backend/src/state/fills.h"

#include "dhan-backend/src/normalize/orders.h"
#include "foundation/src/json/members.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace dhan_backend::state {

namespace {

using nlohmann::json;
using normalize::dhan_json_text;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

using foundation::json::find_member;

std::string text(const json& row, std::string_view key) {
  const json* value = find_member(row, key);
  return value == nullptr ? std::string() : dhan_json_text(*value);
}

// A key of several texts that no two different lists of texts share: each text behind its length.
void add_part(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

std::string instrument_key(const json& row, std::string_view side) {
  std::string key;
  add_part(key, text(row, "exchangeSegment"));
  add_part(key, text(row, "securityId"));
  add_part(key, normalize::dhan_product_code(text(row, "productType")));
  add_part(key, side);
  return key;
}

using Sums = std::unordered_map<std::string, std::int64_t>;

bool add_to(Sums& sums, std::string key, std::int64_t quantity) {
  std::int64_t& sum = sums[std::move(key)];
  return !__builtin_add_overflow(sum, quantity, &sum);
}

std::int64_t take(Sums& sums, const std::string& key) {
  const auto found = sums.find(key);
  if (found == sums.end()) return 0;
  const std::int64_t sum = found->second;
  sums.erase(found);
  return sum;
}

// Today's quantity of one side: the day key, else the total less the carry.
std::expected<std::int64_t, std::string> day_quantity(const json& position, std::string_view day,
                                                      std::string_view total,
                                                      std::string_view carry) {
  if (const json* value = find_member(position, day)) return normalize::dhan_whole_quantity(*value);
  const json* total_value = find_member(position, total);
  if (total_value == nullptr) return normalize::dhan_whole_quantity(json());
  auto bought = normalize::dhan_whole_quantity(*total_value);
  if (!bought) return bought;
  const json* carry_value = find_member(position, carry);
  if (carry_value == nullptr) return bought;
  auto carried = normalize::dhan_whole_quantity(*carry_value);
  if (!carried) return carried;
  std::int64_t today = 0;
  // A difference beyond 64 bits is no quantity either.
  if (__builtin_sub_overflow(*bought, *carried, &today)) {
    return normalize::dhan_whole_quantity(json());
  }
  return today;
}

}  // namespace

std::expected<void, std::string> dhan_reconcile_fills(
    const json& positions, const json& trades,
    const std::map<std::string, lib::SharedJson, std::less<>>& orders, std::string_view client_id) {
  if (!trades.is_array()) return fail("Dhan trade snapshot was not an array");
  std::unordered_set<std::string> seen;
  Sums by_order;
  Sums by_key;
  seen.reserve(trades.size());
  by_order.reserve(trades.size());
  by_key.reserve(trades.size());
  for (const json& trade : trades) {
    const json* account = find_member(trade, "dhanClientId");
    if (account == nullptr || dhan_json_text(*account) != client_id) {
      return fail("Dhan trade belongs to another client account");
    }
    std::string order_id = text(trade, "orderId");
    const std::string trade_id = text(trade, "exchangeTradeId");
    if (order_id.empty() || trade_id.empty()) return fail("Dhan trade identity missing");
    std::string execution;
    add_part(execution, text(trade, "exchangeSegment"));
    add_part(execution, trade_id);
    if (!seen.insert(std::move(execution)).second) continue;
    const json* traded = find_member(trade, "tradedQuantity");
    auto quantity = normalize::dhan_whole_quantity(traded == nullptr ? json() : *traded);
    if (!quantity) return std::unexpected(std::move(quantity.error()));
    if (*quantity < 1) return fail("Invalid Dhan traded quantity");
    if (!add_to(by_key, instrument_key(trade, text(trade, "transactionType")), *quantity)) {
      return fail("Dhan trade quantity overflow");
    }
    if (!add_to(by_order, std::move(order_id), *quantity)) return fail("Dhan order fill overflow");
  }

  for (const auto& [key, value] : orders) {
    std::int64_t fill = 0;
    if (const json* filled = find_member(*value, "filled_quantity")) {
      auto whole = normalize::dhan_whole_quantity(*filled);
      if (!whole) return std::unexpected(std::move(whole.error()));
      fill = *whole;
    }
    if (take(by_order, text(*value, "order_id")) != fill) {
      return fail(
          "Dhan order fills and trade book differ; waiting for authoritative reconciliation");
    }
  }
  if (!by_order.empty())
    return fail("Dhan trade book contains fills missing from the order snapshot");

  if (!positions.is_array()) return fail("Dhan position snapshot was not an array");
  struct Side {
    std::string_view name, day, total, carry;
  };
  static constexpr Side kSides[] = {
      {"BUY", "dayBuyQty", "buyQty", "carryForwardBuyQty"},
      {"SELL", "daySellQty", "sellQty", "carryForwardSellQty"},
  };
  for (const json& position : positions) {
    for (const Side& side : kSides) {
      auto today = day_quantity(position, side.day, side.total, side.carry);
      if (!today) return std::unexpected(std::move(today.error()));
      if (take(by_key, instrument_key(position, side.name)) != *today) {
        return fail(
            "Dhan positions lag executed trades; trading remains disarmed until reports agree");
      }
    }
  }
  if (!by_key.empty()) {
    return fail("Dhan positions are missing an executed trade; waiting for reconciliation");
  }
  return {};
}

}  // namespace dhan_backend::state
