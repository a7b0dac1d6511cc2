/*
 * Turns a parsed JSON value into an OrderIntent by two routes that must agree. read_order_intent
 * first tries read_object_in_place, which walks the object once and fills the leg with small typed
 * readers. When that gives none, the whole value goes through the Decoder, which also takes the
 * array form and supplies the error. The in-place route therefore never reports a fault itself,
 * and a field added to the leg has to be considered in both routes.
 */
#include "broker-core/src/orders/intent_reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace foundation::json {

using broker_core::orders::OrderIntent;

std::expected<OrderIntent, DecodeError> Decoder<OrderIntent>::decode(const Value& v) {
  OrderIntent o;
  // The array form is read by position, so the order of these entries is part of the accepted
  // input: swapping two would silently change what an array leg means. Fields left out keep the
  // values OrderIntent starts with.
  auto done = v.record(
      {.name = "struct OrderIntent", .unknown = Unknown::Refuse},
      required("instrument_token", o.instrument_token), required("exchange", o.exchange),
      required("product", o.product), required("transaction_type", o.transaction_type),
      required("order_type", o.order_type), required("quantity", o.quantity),
      defaulted("price", o.price), optional("trigger_price", o.trigger_price),
      optional("disclosed_quantity", o.disclosed_quantity), defaulted("validity", o.validity),
      defaulted("variety", o.variety), optional("market_protection_pct", o.market_protection_pct),
      optional("freeze_limits", o.freeze_limits), defaulted("exit_position", o.exit_position));
  if (!done) return std::unexpected(std::move(done.error()));
  return o;
}

}  // namespace foundation::json

namespace broker_core::orders {

namespace {

using nlohmann::json;

// An integer in [min, max] as the decoder takes it: a JSON integer, never a float.
template <class T>
bool read_integer(const json& v, T& out) {
  // This test comes first because is_number_integer also holds for unsigned values; read as
  // signed, one above the signed 64-bit maximum would turn negative.
  if (v.is_number_unsigned()) {
    const auto x = v.get_ref<const json::number_unsigned_t&>();
    // Checked before the narrowing cast: for a 32-bit unsigned T, 4294967296 is refused here
    // instead of wrapping to 0.
    if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(x);
    return true;
  }
  if (v.is_number_integer()) {
    const auto x = v.get_ref<const json::number_integer_t&>();
    if (x < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return false;
    if constexpr (std::is_unsigned_v<T>) {
      // An unsigned T has minimum 0, so the check above has already refused negatives and this
      // cast keeps the value.
      if (static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) return false;
    } else if (x > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
    out = static_cast<T>(x);
    return true;
  }
  return false;
}

bool read_number(const json& v, double& out) {
  if (v.is_number_float()) {
    out = v.get_ref<const json::number_float_t&>();
  } else if (v.is_number_unsigned()) {
    // Integers beyond 2^53 may round here: 9007199254740993 becomes 9007199254740992.
    out = static_cast<double>(v.get_ref<const json::number_unsigned_t&>());
  } else if (v.is_number_integer()) {
    out = static_cast<double>(v.get_ref<const json::number_integer_t&>());
  } else {
    return false;
  }
  return true;
}

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

// Null succeeds with none, the same result as leaving the key out. Other values go through a
// temporary, so a failed read leaves `out` as it was.
template <class T, class Read>
bool read_optional(const json& v, std::optional<T>& out, Read read) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T x{};
  if (!read(v, x)) return false;
  out = std::move(x);
  return true;
}

bool read_freeze_limits(const json& v, std::map<std::string, std::int64_t>& out) {
  if (!v.is_object()) return false;
  for (const auto& [key, limit] : v.get_ref<const json::object_t&>()) {
    std::int64_t x = 0;
    if (!read_integer(limit, x)) return false;
    // The JSON object iterates in ascending key order, so each key belongs at the end and the hint
    // spares a search.
    out.emplace_hint(out.end(), key, x);
  }
  return true;
}

// The common leg, an object of fields of their own kinds, read where it lies. Anything else
// (the array form, an unknown or mistyped member, a required one missing) is none: the decoder
// then reads it and names the fault. What this accepts the decoder reads to the same leg.
std::optional<OrderIntent> read_object_in_place(const json& value) {
  if (!value.is_object()) return std::nullopt;
  OrderIntent o;
  // One bit per required field, set when its key is seen; a bad value returns before the mask is
  // tested.
  unsigned required = 0;
  for (const auto& [name, v] : value.get_ref<const json::object_t&>()) {
    // A view compares its length first: most names are told apart without reading a byte.
    const std::string_view key = name;
    // Stays false when no branch matches, so an unknown key also ends the in-place read.
    bool ok = false;
    if (key == "instrument_token") {
      ok = read_integer(v, o.instrument_token);
      required |= 1U;
    } else if (key == "exchange") {
      ok = read_text(v, o.exchange);
      required |= 2U;
    } else if (key == "product") {
      ok = read_text(v, o.product);
      required |= 4U;
    } else if (key == "transaction_type") {
      ok = read_text(v, o.transaction_type);
      required |= 8U;
    } else if (key == "order_type") {
      ok = read_text(v, o.order_type);
      required |= 16U;
    } else if (key == "quantity") {
      ok = read_integer(v, o.quantity);
      required |= 32U;
    } else if (key == "price") {
      ok = read_number(v, o.price);
    } else if (key == "trigger_price") {
      ok = read_optional(v, o.trigger_price, read_number);
    } else if (key == "disclosed_quantity") {
      ok = read_optional(v, o.disclosed_quantity, read_integer<std::int64_t>);
    } else if (key == "validity") {
      // Null fails here although the field has a default: only an omitted key keeps it.
      ok = read_text(v, o.validity);
    } else if (key == "variety") {
      ok = read_text(v, o.variety);
    } else if (key == "market_protection_pct") {
      ok = read_optional(v, o.market_protection_pct, read_number);
    } else if (key == "freeze_limits") {
      ok = read_optional(v, o.freeze_limits, read_freeze_limits);
    } else if (key == "exit_position") {
      ok = v.is_boolean();
      // Read only after the type check, since get<bool> throws on any other type.
      if (ok) o.exit_position = v.get<bool>();
    }
    if (!ok) return std::nullopt;
  }
  // 63 is 1+2+4+8+16+32, all six required fields; a leg without quantity stops at 31. A new
  // required field needs its own bit here, or legs lacking it would be accepted without reaching
  // the decoder.
  if (required != 63U) return std::nullopt;
  return o;
}

}  // namespace

std::expected<OrderIntent, foundation::json::DecodeError> read_order_intent(
    const nlohmann::json& value) {
  // The decoder reads a copy of the value in document form; a well-formed leg needs none.
  if (auto leg = read_object_in_place(value)) return std::move(*leg);
  // Reads the value again from the start; nothing from the abandoned in-place attempt carries
  // over.
  return foundation::json::decode_json<OrderIntent>(value);
}

}  // namespace broker_core::orders
