/*
 * Checks order requests and, for Kotak, rewrites them into that broker's field names and codes
 * before they are passed on. normalize_orders picks the treatment from the path: batches are
 * checked for every broker, while margin and modify bodies are touched only for Kotak. Legs go
 * through validate_order first and then to_kotak_order, which relies on that check for the order
 * side. Failures come back as display text, and the body is changed in place, so it is fit for use
 * only after success.
 */
#include "quennovar-backend/src/api/orders.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace quennovar_backend::api {

using adapters::BrokerKind;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kOrdersPath = "/api/trading/orders";
constexpr std::string_view kMarginPath = "/api/trading/margin";

constexpr std::string_view kOrdersRequired = "An orders array is required";
constexpr std::string_view kBatchSize = "An order batch must contain 1\u20131000 orders";
constexpr std::string_view kTokenAndQuantity =
    "A valid instrument token and positive whole quantity are required";
constexpr std::string_view kOrderTypeRequired = "An order type is required";

// Exchange name to Kotak segment: "NFO" becomes "nse_fo". A name outside the table is refused, not
// passed through.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSegments{{
    {"NFO", "nse_fo"},
    {"BFO", "bse_fo"},
    {"NSE", "nse_cm"},
    {"BSE", "bse_cm"},
    {"MCX", "mcx_fo"},
}};

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Returns null for a non-object or an absent key. A key holding JSON null still yields a pointer,
// so callers check the type as well.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The match is exact and case-sensitive: "buy" does not pass for "BUY".
bool is_text(const Json* v, std::initializer_list<std::string_view> allowed) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  for (auto a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// A token written as a plain unsigned integer (the reader keeps "-1" signed and "1.0" float).
std::optional<std::uint64_t> instrument_token(const Json* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  const auto token = v->get<std::uint64_t>();
  // Accepts 1 to 4294967295, so the token fits in 32 bits; 0 and 4294967296 are refused.
  if (token < 1 || token > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return token;
}

bool positive_whole_quantity(const Json* v) {
  if (!v || !v->is_number_integer()) return false;
  if (v->is_number_unsigned()) {
    const auto q = v->get<std::uint64_t>();
    // The upper bound keeps the quantity within a signed 64-bit integer. Quantities such as 5.0 or
    // "5" were refused above, being a float and a string.
    return q >= 1 && q <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v->get<std::int64_t>() >= 1;
}

// An absent key becomes an explicit null, so the Kotak order has the same set of keys whatever the
// leg left out.
Json copy_or_null(const Json& leg, std::string_view key) {
  const Json* v = member(leg, key);
  return v ? *v : Json(nullptr);
}

// Validates each leg of `orders` in order; for Kotak replaces it right after it passes.
std::expected<void, std::string> check_legs(BrokerKind kind, Json& orders) {
  // Stops at the first bad leg. If the third Kotak leg fails, the first two are already converted,
  // so the array must not be forwarded after an error.
  for (auto& leg : orders) {
    auto valid = validate_order(leg);
    if (!valid) return valid;
    if (kind == BrokerKind::Kotak) {
      auto converted = to_kotak_order(leg);
      if (!converted) return std::unexpected(std::move(converted.error()));
      leg = std::move(*converted);
    }
  }
  return {};
}

}  // namespace

// Only MARKET and LIMIT change, to "MKT" and "L"; the two stop types keep their names, and
// anything else is an error.
std::expected<std::string, std::string> map_order_type(std::string_view order_type) {
  if (order_type == "MARKET") return std::string("MKT");
  if (order_type == "LIMIT") return std::string("L");
  if (order_type == "SL") return std::string("SL");
  if (order_type == "SL-M") return std::string("SL-M");
  return fail("Unsupported order type");
}

// The order of the checks decides which text a leg with several mistakes gets. The order type is
// not looked at here; for Kotak the conversion checks it.
std::expected<void, std::string> validate_order(const Json& leg) {
  if (!instrument_token(member(leg, "instrument_token")) ||
      !positive_whole_quantity(member(leg, "quantity"))) {
    return fail(kTokenAndQuantity);
  }
  if (!is_text(member(leg, "transaction_type"), {"BUY", "SELL"})) {
    return fail("Order side must be BUY or SELL");
  }
  if (!is_text(member(leg, "product"), {"MIS", "CNC", "NRML"})) return fail("Unsupported product");
  const Json* validity = member(leg, "validity");
  // Validity is optional: a leg without it, or with null, passes, and the Kotak conversion then
  // fills in "DAY".
  if (validity && validity->is_string() && !is_text(validity, {"DAY", "IOC"})) {
    return fail("Unsupported order validity");
  }
  return {};
}

// Builds a new object instead of editing the leg, so fields not named below are dropped.
std::expected<Json, std::string> to_kotak_order(const Json& leg) {
  const Json* exchange = member(leg, "exchange");
  std::string_view segment;
  if (exchange && exchange->is_string()) {
    for (const auto& [name, code] : kSegments) {
      if (exchange->get_ref<const std::string&>() == name) segment = code;
    }
  }
  // No code in the table is empty, so an empty segment means the exchange was missing, not text or
  // unknown.
  if (segment.empty()) return fail("Unsupported exchange");
  const auto token = instrument_token(member(leg, "instrument_token"));
  if (!token) return fail("Invalid token");
  const Json* order_type = member(leg, "order_type");
  if (!order_type || !order_type->is_string()) return fail(kOrderTypeRequired);
  auto code = map_order_type(order_type->get_ref<const std::string&>());
  if (!code) return std::unexpected(std::move(code.error()));

  const Json* price = member(leg, "price");
  const Json* validity = member(leg, "validity");
  Json out = Json::object();
  // The token goes out as text: 12345 becomes "12345".
  out["instrument_token"] = std::to_string(*token);
  out["exchange_segment"] = std::string(segment);
  out["product_type"] = copy_or_null(leg, "product");
  // Whatever is not "BUY" turns into "S", so validate_order must have accepted the leg first.
  out["transaction_type"] = is_text(member(leg, "transaction_type"), {"BUY"}) ? "B" : "S";
  out["order_type"] = std::move(*code);
  out["quantity"] = copy_or_null(leg, "quantity");
  // A missing, null or non-numeric price becomes 0.0, and a whole number such as 101 is sent as
  // 101.0.
  out["price"] = price && price->is_number() ? price->get<double>() : 0.0;
  out["trigger_price"] = copy_or_null(leg, "trigger_price");
  out["disclosed_quantity"] = copy_or_null(leg, "disclosed_quantity");
  out["validity"] = validity && validity->is_string() ? *validity : Json("DAY");
  out["freeze_limits"] = copy_or_null(leg, "freeze_limits");
  out["market_protection_pct"] = copy_or_null(leg, "market_protection_pct");
  out["exit_position"] = copy_or_null(leg, "exit_position");
  return out;
}

std::expected<void, std::string> normalize_orders(BrokerKind kind, std::string_view path,
                                                  Json& body) {
  if (path == kOrdersPath) {
    Json* orders = body.is_object() && body.contains("orders") ? &body["orders"] : nullptr;
    if (!orders || !orders->is_array()) return fail(kOrdersRequired);
    // The size is checked before any leg, so an oversized batch is refused without being walked.
    if (orders->empty() || orders->size() > kMaxOrdersPerBatch) return fail(kBatchSize);
    return check_legs(kind, *orders);
  }
  if (path == kMarginPath) {
    if (kind != BrokerKind::Kotak) return {};
    const Json* orders = member(body, "orders");
    if (!orders || !orders->is_array()) return fail(kOrdersRequired);
    // The single leg will take the place of the whole body, so there is no room for a second one.
    if (orders->size() != 1) return fail("Kotak margin estimates require one instrument at a time");
    const Json& leg = orders->front();
    auto valid = validate_order(leg);
    if (!valid) return valid;
    auto converted = to_kotak_order(leg);
    if (!converted) return std::unexpected(std::move(converted.error()));
    // {"orders": [leg]} becomes the bare converted leg. The result is a separate object, so
    // overwriting the body that holds the leg does it no harm.
    body = std::move(*converted);
    return {};
  }
  // Matches by suffix, since a modify path can carry more before its last segment.
  if (path.ends_with("/modify")) {
    if (kind != BrokerKind::Kotak) return {};
    const Json* order_type = member(body, "order_type");
    if (!order_type || !order_type->is_string()) return fail(kOrderTypeRequired);
    auto code = map_order_type(order_type->get_ref<const std::string&>());
    if (!code) return std::unexpected(std::move(code.error()));
    // Only the order type is recoded; the other fields stay as received. The lookup above
    // succeeded, so the body is known to be an object here.
    body["order_type"] = std::move(*code);
    return {};
  }
  // Bodies for other paths pass through unchecked and unchanged.
  return {};
}

}  // namespace quennovar_backend::api
