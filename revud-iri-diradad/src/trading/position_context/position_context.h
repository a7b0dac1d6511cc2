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
// members a decimal string or any JSON number, else 0.0. A resolved row's instrument carries the
// registry's option type upper-cased ("CE", "PE").
//
// The context (`KotakPositionContext` in the trading state) is replaced whole, never row by row:
// `kotak_seed_position_context` holds the sync lock through the fetch, stamps the account id,
// replaces the map with a new revision and returns the snapshot. A failed fetch changes
// nothing. An open position whose net quantity keeps its sign keeps the entry price it was
// entered at across replacements.
//
// Log lines: INFO, target revud_iri_diradad::trading::position_context.
//
// Thread safety: pure apart from the registry snapshot, the clock and the log lines.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/kotak/rest.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/routes/position.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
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

inline constexpr std::string_view kPositionsPath = "/quick/user/positions";

// The rows of a positions reply: the reply itself when it is an array, else its `data` (an array
// or an object, whose `positionList` is taken when it has one). Errors (Kotak): "Unexpected
// Kotak positions response"; "Kotak positions contained unresolved instruments" when an item
// was skipped, so no partial list is ever returned.
[[nodiscard]] std::expected<std::vector<PositionRow>, KotakError> kotak_position_rows_of_reply(
    const market::broadcast::MarketState& registry_holder, nlohmann::json reply);

// GET of the position book; Kotak's "no data" is an empty book. Other errors as sent.
[[nodiscard]] foundation::runtime::Task<std::expected<std::vector<PositionRow>, KotakError>>
kotak_fetch_positions(kotak::KotakRestClient rest,
                      std::shared_ptr<const market::broadcast::MarketState> registry_holder);

struct PositionSnapshot {
  std::uint64_t revision = 0;
  std::vector<PositionRow> positions;  // by trading symbol, byte-wise ascending
};

// Replaces the whole map with `rows` and takes a new revision. The caller holds `context.sync`.
[[nodiscard]] foundation::runtime::Task<void> replace_position_context(
    std::shared_ptr<lib::KotakTradingState> trading, std::vector<PositionRow> rows);

// The rows and the revision read under one read lock.
[[nodiscard]] foundation::runtime::Task<PositionSnapshot> position_context_snapshot(
    std::shared_ptr<lib::KotakTradingState> trading);

// Fetch, account id, replace and snapshot under the sync lock. Emits no event.
[[nodiscard]] foundation::runtime::Task<std::expected<PositionSnapshot, KotakError>>
kotak_seed_position_context(std::shared_ptr<lib::KotakTradingState> trading);

}  // namespace revud_iri_diradad::trading::position_context
