#include "app/src/automation/json_equal.h"

#include <nlohmann/json.hpp>

namespace app::automation {

namespace {

// Objects member by member; a member that only one of them has must be null.
bool objects_equal(const nlohmann::json& a, const nlohmann::json& b) {
  static const nlohmann::json kNull;
  for (const auto& [key, value] : a.items()) {
    const auto it = b.find(key);
    if (!json_equal(value, it == b.end() ? kNull : *it)) return false;
  }
  for (const auto& [key, value] : b.items()) {
    if (!value.is_null() && !a.contains(key)) return false;
  }
  return true;
}

bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
  // One of each kind: equal only when the signed one is not negative.
  const auto& s = a_unsigned ? b : a;
  const auto& u = a_unsigned ? a : b;
  const auto n = s.get<std::int64_t>();
  return n >= 0 && static_cast<std::uint64_t>(n) == u.get<std::uint64_t>();
}

}  // namespace

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return integers_equal(a, b);
  if (a.is_number_float() && b.is_number_float()) {
    return a.get<double>() == b.get<double>();  // false for NaN
  }
  if (a.is_object() && b.is_object()) return objects_equal(a, b);
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  // An integer and a float differ in kind; otherwise null, booleans, texts, binary values.
  if (a.type() != b.type()) return false;
  return a == b;
}

}  // namespace app::automation
