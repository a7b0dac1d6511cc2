// revud_iri_diradad::trading::position_context: Kotak position items read into position rows.
//
// `position_row_from_item` turns one item of Kotak's position book into a `PositionRow`,
// resolving it against the instrument registry by (exSeg, trdSym): quantities are the day's
// plus the carried-forward ones (sums saturate), amounts likewise, with the averages, the break
// even and the entry price derived from them. An item without its segment, symbol or product,
// or whose token is not a non-zero integer, is skipped and logged. `parse_position_result` takes
// apart the position part of a reply (an array, an object with `positionList`, a single item).
//
// Integer members read a JSON string of digits (optional sign), a JSON integer, else 0; amount
// members a decimal string or any JSON number, else 0.0.
//
// Log lines: INFO, target revud_iri_diradad::trading::position_context.
//
// Thread safety: pure apart from the registry snapshot, the clock and the log lines.
#pragma once

#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/routes/position.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <vector>

namespace revud_iri_diradad::trading::position_context {

using market::routes::PositionRow;

// One item to a row, or none when it is skipped. `last_updated` is the market state's clock.
[[nodiscard]] std::optional<PositionRow> position_row_from_item(
    const nlohmann::json& item, const market::broadcast::MarketState& registry_holder);

// The rows of a position part: an array gives one row per element that reads (the others are
// left out), an object with `positionList` is read from that member, any other object as one
// item; any other value gives no rows.
[[nodiscard]] std::vector<PositionRow> parse_position_result(
    const market::broadcast::MarketState& registry_holder, const nlohmann::json& value);

}  // namespace revud_iri_diradad::trading::position_context
