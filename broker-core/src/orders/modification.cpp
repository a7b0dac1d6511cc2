/*
 * Rebuilds a modified order as a full leg and tells whether such a leg works against an open
 * position. Members of the wrong shape lead to none, to null or to a skipped row. One integer
 * check serves both the order's token and the position rows' ids, so the two are read by the same
 * rule.
 */
#include "broker-core/src/orders/modification.h"

#include "foundation/src/json/members.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace broker_core::orders {

using nlohmann::json;

namespace {

// A non-negative JSON integer (signed or unsigned as the writer made it); none otherwise.
std::optional<std::uint64_t> non_negative_json_integer(const json& value) {
  // This test must come first: is_number_integer also holds for unsigned values, and one above the
  // signed 64-bit maximum would turn negative in the second test.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> order_instrument_token(const json& order) {
  if (!order.is_object()) return std::nullopt;
  const auto it = order.find("instrument_token");
  if (it == order.end()) return std::nullopt;
  const auto token = non_negative_json_integer(*it);
  // The range is checked before the cast, which would otherwise wrap: 4294967296 would become
  // token 0.
  if (!token || *token > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*token);
}

json modification_leg(const json& order, std::uint32_t instrument_token, std::string_view exchange,
                      const json& changes) {
  json leg{{"exchange", exchange}, {"instrument_token", instrument_token}};
  for (const auto* key : {"order_type", "price", "product", "quantity", "transaction_type",
                          "trigger_price", "validity"}) {
    const auto it = order.is_object() ? order.find(key) : order.end();
    // A missing member is still written, as null, so the leg has all seven keys whatever the order
    // holds.
    leg[key] = order.is_object() && it != order.end() ? *it : json(nullptr);
  }
  if (changes.is_object()) {
    for (const auto* key :
         {"disclosed_quantity", "order_type", "price", "quantity", "trigger_price", "validity"}) {
      // Laid over last, so the change wins, even a null one. With quantity 10 in the order,
      // changes of quantity 5 and another product give quantity 5 and the order's own product.
      if (const auto it = changes.find(key); it != changes.end()) leg[key] = *it;
    }
  }
  return leg;
}

bool leg_closes_position(std::span<const json> rows, std::uint32_t instrument_token,
                         std::string_view product, std::string_view side) {
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto id = row.find("exchange_instrument_id");
    const auto kind = row.find("product_type");
    const auto net = row.find("net_qty");
    if (id == row.end() || kind == row.end() || net == row.end()) continue;
    // An empty optional never equals a filled one, so a negative, fractional or text id skips the
    // row.
    if (non_negative_json_integer(*id) != std::optional<std::uint64_t>(instrument_token)) continue;
    if (!kind->is_string() || kind->get_ref<const std::string&>() != product) continue;
    if (!net->is_number() && !net->is_string()) continue;
    // Unreadable texts and non-finite values read as 0, which closes nothing.
    const double quantity = foundation::json::json_finite_number(*net);
    // Only the sign counts, not the size: a net of 50 is closed by any "SELL". A net of 0 matches
    // neither side.
    if ((quantity > 0 && side == "SELL") || (quantity < 0 && side == "BUY")) return true;
  }
  return false;
}

}  // namespace broker_core::orders
