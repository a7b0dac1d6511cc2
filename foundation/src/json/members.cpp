/*
 * Picks members out of a parsed JSON value and turns single values into C++ types, with absence or
 * a default standing for a kind that does not fit. The string and integer member readers go
 * through find_member, then test the kind before taking the content. Both integer_value overloads
 * share one template, and json_whole_number uses integer_value for its integer case. No state is
 * kept between calls.
 */
#include "foundation/src/json/members.h"

#include "foundation/src/json/json.h"
#include "foundation/src/text/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace foundation::json {

const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A merge of two ascending lists: with keys b, d and members a, b, c, the walk passes a, pairs b,
// passes c, and leaves d null. A key out of order or repeated can be missed, and `found` must be
// at least as long as `keys`.
void find_members(const nlohmann::json& object, std::span<const std::string_view> keys,
                  std::span<const nlohmann::json*> found) {
  std::fill(found.begin(), found.end(), nullptr);
  if (!object.is_object()) return;
  // Both lists ascend, so one pass over each pairs them. Member names are short: a byte loop
  // compares them faster than a call of memcmp per step.
  auto order = [](std::string_view a, std::string_view b) {
    // Bytes compare as unsigned, as std::string orders them; with a signed char, names holding
    // bytes from 0x80 up would sort before ASCII and break the pairing.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  };
  std::size_t k = 0;
  for (const auto& [name, value] : object.get_ref<const nlohmann::json::object_t&>()) {
    // A positive result means this key lies beyond the member, so the key waits for the next
    // member.
    int c = -1;
    while (k < keys.size() && (c = order(keys[k], name)) < 0) ++k;
    if (k == keys.size()) break;
    if (c == 0) found[k++] = &value;
  }
}

// The end is only a hint: a key that belongs earlier is still placed in order, at the cost of a
// search.
void append_member(nlohmann::json& object, std::string_view key, nlohmann::json value) {
  if (object.is_null()) object = nlohmann::json::object();
  auto& members = object.get_ref<nlohmann::json::object_t&>();
  members.emplace_hint(members.end(), key, std::move(value));
}

bool is_true(const nlohmann::json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = find_member(object, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

const std::string* non_empty_string_member(const nlohmann::json& object, std::string_view key) {
  const std::string* text = string_member(object, key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

std::string string_member_or(const nlohmann::json& object, std::string_view key,
                             std::string_view fallback) {
  const std::string* text = string_member(object, key);
  return text != nullptr ? *text : std::string(fallback);
}

std::optional<std::int64_t> integer_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = find_member(object, key);
  if (v == nullptr) return std::nullopt;
  return integer_value(*v);
}

namespace {

template <class Json>
std::optional<std::int64_t> integer_of(const Json& value) {
  // Tested first because is_number_integer is true of unsigned values too; 2^63 read as signed
  // would turn negative.
  if (value.is_number_unsigned()) {
    const auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> integer_value(const nlohmann::json& value) {
  return integer_of(value);
}

std::optional<std::int64_t> integer_value(const nlohmann::ordered_json& value) {
  return integer_of(value);
}

double json_finite_number(const nlohmann::json& value) {
  double out = 0.0;
  if (value.is_number()) {
    out = value.get<double>();
  } else if (value.is_string()) {
    out = text::parse_decimal_double(value.get_ref<const std::string&>()).value_or(0.0);
  }
  return std::isfinite(out) ? out : 0.0;
}

std::string json_scalar_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Unsigned comes before the general integer test so that values above INT64_MAX keep their
  // digits.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? format_float(d) : std::string();
  }
  return {};
}

std::optional<std::int64_t> json_whole_number(const nlohmann::json& value) {
  if (value.is_number_integer()) return integer_value(value);
  if (value.is_number_float()) {
    constexpr double kLimit = 9007199254740992.0;  // 2^53
    const double d = value.get<double>();
    // Written as a negated "less than" so that NaN, which fails every such comparison, is refused
    // along with infinity. 3.0 passes; 3.5 truncates to 3 and is refused.
    if (!(std::fabs(d) < kLimit) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  // from_chars takes a leading '-' but not '+'; one sign at most.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // A "-" is skipped for the digit check but stays in `text` for from_chars. After a "+" it is not
  // skipped, so "+-5" fails on its "-".
  const std::string_view digits =
      !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Digits alone can still overflow: "9223372036854775808" is one above INT64_MAX and ends here.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace foundation::json
