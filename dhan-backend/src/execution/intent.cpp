#include "dhan-backend/src/execution/intent.h"

#include "foundation/src/json/members.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dhan_backend::execution {

namespace {

// The fields in declaration order, which is also the order of the array form.
constexpr std::array<std::string_view, 14> kFields = {
    "instrument_token",   "exchange",     "product", "transaction_type",
    "order_type",         "quantity",     "price",   "trigger_price",
    "disclosed_quantity", "validity",     "variety", "market_protection_pct",
    "freeze_limits",      "exit_position"};
constexpr std::size_t kRequiredFields = 6;

enum Field : std::size_t {
  InstrumentToken,
  Exchange,
  Product,
  TransactionType,
  OrderType,
  Quantity,
  Price,
  TriggerPrice,
  DisclosedQuantity,
  Validity,
  Variety,
  MarketProtectionPct,
  FreezeLimits,
  ExitPosition,
};

std::optional<std::size_t> field_of(std::string_view key) {
  for (std::size_t f = 0; f < kFields.size(); ++f) {
    if (kFields[f] == key) return f;
  }
  return std::nullopt;
}

std::string refusal(std::size_t field, std::string_view expected) {
  return "`" + std::string(kFields[field]) + "` must be " + std::string(expected);
}

// A JSON integer from 0 up to `max` (never a float, however whole).
template <class Json>
std::optional<std::int64_t> non_negative_integer(const Json& value, std::int64_t max) {
  const std::optional<std::int64_t> n = foundation::json::integer_value(value);
  if (!n || *n < 0 || *n > max) return std::nullopt;
  return n;
}

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

template <class Json>
std::optional<std::string> read_text(std::size_t field, const Json& value, std::string& out) {
  if (!value.is_string()) return refusal(field, "a string");
  out = value.template get<std::string>();
  return std::nullopt;
}

template <class Json>
std::optional<std::string> read_quantity(std::size_t field, const Json& value, std::int64_t& out) {
  const auto n = non_negative_integer(value, kInt64Max);
  if (!n) return refusal(field, "a non-negative integer");
  out = *n;
  return std::nullopt;
}

template <class Json>
std::optional<std::string> read_number(std::size_t field, const Json& value, double& out) {
  if (!value.is_number()) return refusal(field, "a number");
  out = value.template get<double>();
  return std::nullopt;
}

template <class Json>
std::optional<std::string> read_freeze_limits(std::size_t field, const Json& value,
                                              std::map<std::string, std::int64_t>& out) {
  if (!value.is_object()) return refusal(field, "an object of non-negative integers");
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto n = non_negative_integer(it.value(), kInt64Max);
    if (!n) return refusal(field, "an object of non-negative integers");
    if (!out.emplace(it.key(), *n).second) {
      return "`" + std::string(kFields[field]) + "` names `" + it.key() + "` twice";
    }
  }
  return std::nullopt;
}

// One of the four optional fields: null is none, anything else is read by `read`.
template <class Json, class T, class Read>
std::optional<std::string> read_optional(std::size_t field, const Json& value,
                                         std::optional<T>& out, Read read) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T read_value{};
  if (auto refused = read(field, value, read_value)) return refused;
  out = std::move(read_value);
  return std::nullopt;
}

// Reads `value` into field `field` of `intent`; the refusal's text when it does not fit.
template <class Json>
std::optional<std::string> read_field(std::size_t field, const Json& value, OrderIntent& intent) {
  switch (field) {
    case InstrumentToken: {
      const auto n = non_negative_integer(value, std::numeric_limits<std::uint32_t>::max());
      if (!n) return refusal(field, "an integer from 0 to 4294967295");
      intent.instrument_token = static_cast<std::uint32_t>(*n);
      return std::nullopt;
    }
    case Exchange:
      return read_text(field, value, intent.exchange);
    case Product:
      return read_text(field, value, intent.product);
    case TransactionType:
      return read_text(field, value, intent.transaction_type);
    case OrderType:
      return read_text(field, value, intent.order_type);
    case Quantity:
      return read_quantity(field, value, intent.quantity);
    case Price:
      return read_number(field, value, intent.price);
    case TriggerPrice:
      return read_optional(field, value, intent.trigger_price, read_number<Json>);
    case DisclosedQuantity:
      return read_optional(field, value, intent.disclosed_quantity, read_quantity<Json>);
    case Validity:
      return read_text(field, value, intent.validity);
    case Variety:
      return read_text(field, value, intent.variety);
    case MarketProtectionPct:
      return read_optional(field, value, intent.market_protection_pct, read_number<Json>);
    case FreezeLimits:
      return read_optional(field, value, intent.freeze_limits, read_freeze_limits<Json>);
    case ExitPosition:
      if (!value.is_boolean()) return refusal(field, "true or false");
      intent.exit_position = value.template get<bool>();
      return std::nullopt;
    default:
      return "no such order field";
  }
}

template <class Json>
std::expected<OrderIntent, std::string> read_object(const Json& value) {
  OrderIntent intent;
  std::bitset<kFields.size()> seen;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const std::optional<std::size_t> field = field_of(key);
    if (!field) return std::unexpected("unknown field `" + key + "`");
    if (seen[*field]) return std::unexpected("duplicate field `" + key + "`");
    seen.set(*field);
    if (auto refused = read_field(*field, it.value(), intent)) {
      return std::unexpected(std::move(*refused));
    }
  }
  for (std::size_t f = 0; f < kRequiredFields; ++f) {
    if (!seen[f]) return std::unexpected("missing field `" + std::string(kFields[f]) + "`");
  }
  return intent;
}

template <class Json>
std::expected<OrderIntent, std::string> read_array(const Json& value) {
  const std::size_t n = value.size();
  if (n < kRequiredFields || n > kFields.size()) {
    return std::unexpected("an order leg array holds 6 to 14 values, not " + std::to_string(n));
  }
  OrderIntent intent;
  for (std::size_t f = 0; f < n; ++f) {
    if (auto refused = read_field(f, value[f], intent)) {
      return std::unexpected(std::move(*refused));
    }
  }
  return intent;
}

template <class Json>
std::expected<OrderIntent, std::string> read_intent(const Json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return std::unexpected(std::string("an order leg must be a JSON object or array"));
}

}  // namespace

std::expected<OrderIntent, std::string> dhan_order_intent_from_json(const nlohmann::json& value) {
  return read_intent(value);
}

std::expected<OrderIntent, std::string> dhan_order_intent_from_json(
    const nlohmann::ordered_json& value) {
  return read_intent(value);
}

}  // namespace dhan_backend::execution
