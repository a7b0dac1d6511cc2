// revud_iri_diradad::trading::orders results: the order numbers and error texts of the per-leg
// results of a Kotak batch, for the batch's summary log line.
//
// A per-leg result is the object the batch builds for each slice: "success", with "data" holding
// Kotak's place reply, or "error" holding the refusal's text.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace revud_iri_diradad::trading::orders {

// When "success" is the JSON value true: "data"."data"."nOrdNo" when "data"."data" is an object
// and that member a non-empty string, else "data"."nOrdNo" when that is a non-empty string.
// Otherwise none (a number or an empty text is no order number).
[[nodiscard]] std::optional<std::string> result_order_number(const nlohmann::json& result);
// When "success" is the JSON value false and "error" a string: that string. Otherwise none.
[[nodiscard]] std::optional<std::string> result_error_text(const nlohmann::json& result);

// The readers above over the results in order, results yielding nothing skipped.
[[nodiscard]] std::vector<std::string> kotak_batch_order_numbers(
    std::span<const nlohmann::json> results);
[[nodiscard]] std::vector<std::string> kotak_batch_error_texts(
    std::span<const nlohmann::json> results);

}  // namespace revud_iri_diradad::trading::orders
