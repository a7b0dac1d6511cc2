#include "revud-iri-diradad/src/trading/orders/results.h"

#include <nlohmann/json.hpp>

namespace revud_iri_diradad::trading::orders {

namespace {

using Json = nlohmann::json;

// The member `key` of `value` when `value` is an object that has it.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool success_is(const Json& result, bool expected) {
  const Json* s = member(result, "success");
  return s != nullptr && s->is_boolean() && s->get<bool>() == expected;
}

std::optional<std::string> string_member(const Json* value, const char* key) {
  if (value == nullptr) return std::nullopt;
  const Json* m = member(*value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// An order number is a non-empty text: Kotak's own place reply may carry "nOrdNo": "".
std::optional<std::string> order_number_member(const Json* value, const char* key) {
  auto text = string_member(value, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

template <class Reader>
std::vector<std::string> collect(std::span<const Json> results, Reader read) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (auto text = read(r)) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

std::optional<std::string> result_order_number(const nlohmann::json& result) {
  if (!success_is(result, true)) return std::nullopt;
  const Json* data = member(result, "data");
  if (data == nullptr) return std::nullopt;
  if (const Json* inner = member(*data, "data"); inner != nullptr && inner->is_object()) {
    if (auto number = order_number_member(inner, "nOrdNo")) return number;
  }
  return order_number_member(data, "nOrdNo");
}

std::optional<std::string> result_error_text(const nlohmann::json& result) {
  if (!success_is(result, false)) return std::nullopt;
  return string_member(&result, "error");
}

std::vector<std::string> kotak_batch_order_numbers(std::span<const nlohmann::json> results) {
  return collect(results, &result_order_number);
}

std::vector<std::string> kotak_batch_error_texts(std::span<const nlohmann::json> results) {
  return collect(results, &result_error_text);
}

}  // namespace revud_iri_diradad::trading::orders
