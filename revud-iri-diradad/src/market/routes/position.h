// revud_iri_diradad::market::routes position: the Kotak position row and its JSON form, as the
// positions routes and the trading stream's position events carry it.
//
// A row is written as a dynamic object (keys in ascending byte order). The three MTM keys and
// `instrument` are left out when absent, never written as null; `entry_quantity` is never
// written; a non-finite float is null with its key present; integral floats keep ".0";
// `last_updated` is RFC 3339 UTC with "Z" and the shortest exact fraction (none, 3, 6 or 9
// digits). A row has 19 keys at least and 23 at most.
//
// Thread safety: plain values and pure functions.
#pragma once

#include "foundation/src/runtime/clock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace revud_iri_diradad::market::routes {

struct InstrumentDescriptor {
  double strike = 0.0;         // 0 when the instrument has none
  std::string optionType;      // "CE", "PE", or empty
  std::string expiry;          // as the registry holds it, or empty
  std::string underlying;      // the registry's instrument name, or empty
  std::string instrumentType;  // "IO", "EQUITY" or "OPTIDX"
  friend bool operator==(const InstrumentDescriptor&, const InstrumentDescriptor&) = default;
};
// The same record under the name the trading half gives it.
using PositionInstrument = InstrumentDescriptor;

struct PositionRow {
  std::string account_id;
  std::string trading_symbol;
  std::string exchange_segment;
  std::int64_t exchange_instrument_id = 0;
  std::string instrument_token;
  std::string product_type;
  std::int64_t market_lot = 0;
  std::int64_t multiplier = 0;
  std::int64_t buy_qty = 0;
  double buy_avg = 0.0;
  std::int64_t sell_qty = 0;
  double sell_avg = 0.0;
  std::int64_t net_qty = 0;
  double buy_amount = 0.0;
  double sell_amount = 0.0;
  double net_amount = 0.0;
  double bep = 0.0;
  std::optional<double> unrealized_mtm;
  std::optional<double> realized_mtm;
  std::optional<double> mtm;
  foundation::runtime::SystemTime last_updated{};
  std::optional<InstrumentDescriptor> instrument;
  double entry_price = 0.0;
  std::int64_t entry_quantity = 0;  // kept for the position context, never written
  friend bool operator==(const PositionRow&, const PositionRow&) = default;
};

// The descriptor's object with all five keys.
[[nodiscard]] nlohmann::json kotak_instrument_descriptor_json(
    const InstrumentDescriptor& descriptor);
// The "instrument" value: the descriptor's object, or null for none.
[[nodiscard]] nlohmann::json kotak_instrument_descriptor_to_json(
    const std::optional<InstrumentDescriptor>& descriptor);

[[nodiscard]] nlohmann::json kotak_position_row_json(const PositionRow& row);
// The rows' objects as one array, in list order.
[[nodiscard]] nlohmann::json kotak_position_rows_json(std::span<const PositionRow> rows);
// The trading half's name for the same writer.
[[nodiscard]] inline nlohmann::json kotak_position_rows_to_json(std::span<const PositionRow> rows) {
  return kotak_position_rows_json(rows);
}

}  // namespace revud_iri_diradad::market::routes
