/*
 * Converts Kotak's short-keyed order reports into the common order record. normalize_kotak_order
 * first insists on a usable order id, then fills the record through small readers that answer bad
 * or missing input with a default (empty text, 0 or null) instead of failing.
 * normalize_kotak_order_update runs that same conversion and afterwards removes the members whose
 * source key was absent or null, since their defaults would pass for real values in a merge.
 * Counts and prices share one numeric reader and differ in how they treat values that are not
 * finite.
 */
#include "broker-core/src/contracts/orders.h"

#include "broker-core/src/contracts/names.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/ascii.h"
#include "foundation/src/text/numbers.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace broker_core::contracts {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

using foundation::text::upper_ascii;

using foundation::json::find_member;
using foundation::json::string_member;

// An unsigned 64-bit decimal: optional '+', digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // std::from_chars accepts no leading '+', so one is taken off here; a lone "+" is then empty and
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still overflow: 18446744073709551616 (2^64) reports an error here and gives
  // nothing.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

nlohmann::json instrument_token(const nlohmann::json& report) {
  const auto* v = find_member(report, "tok");
  if (!v) return nullptr;
  // Unsigned is tested first because is_number_integer is true for unsigned values as well, and
  // reading a token above the signed 64-bit limit as signed would turn it negative.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n < 0 ? nlohmann::json(nullptr) : nlohmann::json(static_cast<std::uint64_t>(n));
  }
  if (v->is_string()) {
    if (auto n = parse_u64(v->get_ref<const std::string&>())) return *n;
  }
  return nullptr;
}

// Numbers as they are, numeric strings parsed, anything else (or an unreadable string) 0.
double numeric(const nlohmann::json& report, const char* key) {
  const auto* v = find_member(report, key);
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  // Text such as "inf" or "nan" parses too, so the result need not be finite; price and
  // saturating_trunc each handle that.
  if (v->is_string()) return parse_float_text(v->get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

nlohmann::json price(const nlohmann::json& report, const char* key) {
  const double v = numeric(report, key);
  // JSON has no infinity or NaN, so such a price becomes null. A missing price is 0.0, not null,
  // because numeric has already supplied the default.
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

std::string status(const nlohmann::json& report) {
  const auto* s = string_member(report, "ordSt");
  if (!s || s->empty()) return {};
  std::string up = upper_ascii(*s);
  // Letter case is ignored, so "open" and "Open" both match, and a replaced order counts as a
  // working one.
  if (up == "NEW" || up == "OPEN" || up == "REPLACED") return "OPEN";
  if (up == "FILLED" || up == "COMPLETE" || up == "COMPLETED") return "COMPLETE";
  if (up == "CANCELED" || up == "CANCELLED") return "CANCELLED";
  return up;  // REJECTED and unknown words pass through upper-cased
}

std::string order_type(const nlohmann::json& report) {
  const auto* s = string_member(report, "prcTp");
  if (!s || s->empty()) return {};
  std::string up = upper_ascii(*s);
  if (up == "M" || up == "MKT") return "MARKET";
  if (up == "L" || up == "LMT") return "LIMIT";
  // Other types pass through upper-cased: "sl" gives "SL".
  return up;
}

std::string side(const nlohmann::json& report) {
  const auto* s = string_member(report, "trnsTp");
  if (!s) return {};
  const std::string up = upper_ascii(*s);
  if (up == "B" || up == "BUY") return "BUY";
  if (up == "S" || up == "SELL") return "SELL";
  // Unlike status and order_type, an unknown word is not passed on: callers see BUY, SELL or empty
  // text.
  return {};
}

nlohmann::json copy_or_null(const nlohmann::json& report, const char* key) {
  const auto* v = find_member(report, key);
  return v ? *v : nlohmann::json(nullptr);
}

// Canonical member and the one source key that decides whether an update keeps it.
constexpr std::array<std::pair<const char*, const char*>, 18> kUpdateSources = {{
    {"instrument_token", "tok"},
    {"tradingsymbol", "trdSym"},
    {"exchange", "exSeg"},
    {"product", "prod"},
    {"transaction_type", "trnsTp"},
    {"status", "ordSt"},
    {"quantity", "qty"},
    {"filled_quantity", "fldQty"},
    {"pending_quantity", "unFldSz"},
    {"cancelled_quantity", "cnlQty"},
    {"average_price", "avgPrc"},
    {"price", "prc"},
    {"trigger_price", "trgPrc"},
    {"order_type", "prcTp"},
    {"validity", "vldt"},
    {"order_timestamp", "ordDtTm"},
    {"status_message", "rejRsn"},
    {"instrument", "instrument"},
}};

}  // namespace

std::optional<std::string> order_id_text(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  // The JSON parser stores non-negative integers as unsigned, so this branch meets negative
  // numbers and values built in code from a signed integer.
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return std::to_string(n);
  }
  return std::nullopt;
}

std::optional<double> parse_float_text(std::string_view text) {
  return foundation::text::parse_decimal_double(text);
}

std::int64_t saturating_trunc(double value) {
  // NaN compares false with both limits below and would otherwise reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 is exact as a double but one more than the largest int64, hence >= here. The lower limit,
  // -2^63, does fit, hence the strict < on the next test. Values between are cut toward zero: 7.9
  // gives 7 and -7.9 gives -7.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

nlohmann::json normalize_kotak_order(const nlohmann::json& report) {
  if (!report.is_object()) return nullptr;
  auto id = order_id_text(find_member(report, "nOrdNo"));
  if (!id) return nullptr;

  std::string tradingsymbol;
  if (const auto* s = string_member(report, "trdSym")) {
    tradingsymbol = *s;
  } else if (const auto* sym = string_member(report, "sym")) {
    tradingsymbol = *sym;
  }
  const auto* segment = string_member(report, "exSeg");
  const auto* product = string_member(report, "prod");
  const auto* validity = string_member(report, "vldt");

  // Works on a copy, as the report is const. A missing instrument becomes null, which
  // normalize_instrument_fields leaves untouched.
  nlohmann::json instrument = copy_or_null(report, "instrument");
  normalize_instrument_fields(instrument);

  nlohmann::json out = nlohmann::json::object();
  out["order_id"] = std::move(*id);
  out["variety"] = "regular";
  out["instrument_token"] = instrument_token(report);
  out["tradingsymbol"] = std::move(tradingsymbol);
  out["exchange"] = segment ? exchange_from_segment(*segment) : std::string();
  out["product"] = product ? *product : std::string();
  out["transaction_type"] = side(report);
  out["status"] = status(report);
  // Quantities may come as numbers or text: 75, "75" and "75.9" all give 75, and unreadable text
  // gives 0.
  out["quantity"] = saturating_trunc(numeric(report, "qty"));
  out["filled_quantity"] = saturating_trunc(numeric(report, "fldQty"));
  out["pending_quantity"] = saturating_trunc(numeric(report, "unFldSz"));
  out["cancelled_quantity"] = saturating_trunc(numeric(report, "cnlQty"));
  out["average_price"] = price(report, "avgPrc");
  out["price"] = price(report, "prc");
  out["trigger_price"] = price(report, "trgPrc");
  out["order_type"] = order_type(report);
  // An absent validity is filled in as DAY, where the other text members fall back to empty.
  out["validity"] = validity ? *validity : std::string("DAY");
  out["order_timestamp"] = copy_or_null(report, "ordDtTm");
  out["status_message"] = copy_or_null(report, "rejRsn");
  out["instrument"] = std::move(instrument);
  return out;
}

nlohmann::json normalize_kotak_order_update(const nlohmann::json& update) {
  nlohmann::json out = normalize_kotak_order(update);
  // A refused report must leave here, since erasing by key on a null JSON value throws.
  if (out.is_null()) return out;
  for (const auto& [canonical, source] : kUpdateSources) {
    const auto* v = find_member(update, source);
    // An update with nOrdNo, ordSt "open" and fldQty "25" keeps order_id, variety, status OPEN and
    // filled_quantity 25. Without the erase, its default quantity of 0 would overwrite the held
    // order's in a merge. The test is on presence, so a key with an unreadable value still keeps
    // its default.
    if (!v || v->is_null()) out.erase(canonical);
  }
  return out;
}

}  // namespace broker_core::contracts
