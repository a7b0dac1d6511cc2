// app::automation::evaluator rule fields: small readers of rule settings and option-chain rows
// shared by the price and straddle rule families.
//
// Thread safety: pure functions; a returned chain points into the price state, whose lock the
// caller holds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "app/src/automation/model/position.h"
#include "foundation/src/json/members.h"

namespace app::automation::evaluator {

// Whether `object[key]` is the JSON value true (not a text, not a number).
[[nodiscard]] inline bool is_json_true(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = foundation::json::find_member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// A non-negative JSON integer, whatever its size; none for anything else (fractions included).
[[nodiscard]] inline std::optional<std::uint64_t> non_negative_integer(
    const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// The instrument token of a chain row's `key` ("ce_id", "pe_id"), a JSON integer or decimal text;
// none when the row has no such member or it is no token.
[[nodiscard]] inline std::optional<std::uint32_t> row_token(const nlohmann::json& row,
                                                            std::string_view key) {
  const nlohmann::json* id = foundation::json::find_member(row, key);
  return id != nullptr ? model::token_from_value(*id) : std::nullopt;
}

// The option chain named by `object`'s members `underlying` and `expiry` (both texts).
[[nodiscard]] inline const nlohmann::json* chain_named_by(const PriceState& prices,
                                                          const nlohmann::json& object,
                                                          std::string_view underlying,
                                                          std::string_view expiry) {
  static const nlohmann::json kNull;
  const nlohmann::json* u = foundation::json::find_member(object, underlying);
  const nlohmann::json* e = foundation::json::find_member(object, expiry);
  return model::chain_for_selection(prices, u != nullptr ? *u : kNull, e != nullptr ? *e : kNull);
}

}  // namespace app::automation::evaluator
