#include "foundation/src/json/members.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace foundation::json {

const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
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
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace foundation::json
