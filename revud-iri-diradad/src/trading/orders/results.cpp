/*
 * Turns the per-leg results of a batch into two flat lists, one of order numbers and one of
 * refusal texts. Two readers each take a single result and return an optional; a shared collector
 * runs one of them over the span and keeps what came back. The success flag gates both readers, so
 * a result lands in at most one list, and a list index does not identify a leg.
 */
#include "revud-iri-diradad/src/trading/orders/results.h"

#include "foundation/src/json/members.h"

#include <nlohmann/json.hpp>

namespace revud_iri_diradad::trading::orders {

namespace {

using Json = nlohmann::json;

using foundation::json::find_member;
using foundation::json::non_empty_string_member;
using foundation::json::string_member;

// Strict test: a missing flag, the text "true" or the number 1 matches neither expected value, so
// such a result is absent from both lists.
bool success_is(const Json& result, bool expected) {
  const Json* s = find_member(result, "success");
  return s != nullptr && s->is_boolean() && s->get<bool>() == expected;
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
  const Json* data = find_member(result, "data");
  if (data == nullptr) return std::nullopt;
  // An order number is a non-empty text: Kotak's own place reply may carry "nOrdNo": "".
  if (const Json* inner = find_member(*data, "data"); inner != nullptr && inner->is_object()) {
    if (const std::string* number = non_empty_string_member(*inner, "nOrdNo")) return *number;
  }
  if (const std::string* number = non_empty_string_member(*data, "nOrdNo")) return *number;
  return std::nullopt;
}

std::optional<std::string> result_error_text(const nlohmann::json& result) {
  if (!success_is(result, false)) return std::nullopt;
  if (const std::string* error = string_member(result, "error")) return *error;
  return std::nullopt;
}

std::vector<std::string> kotak_batch_order_numbers(std::span<const nlohmann::json> results) {
  return collect(results, &result_order_number);
}

std::vector<std::string> kotak_batch_error_texts(std::span<const nlohmann::json> results) {
  return collect(results, &result_error_text);
}

}  // namespace revud_iri_diradad::trading::orders
