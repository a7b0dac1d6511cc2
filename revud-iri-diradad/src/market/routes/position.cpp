/*
 * Builds the JSON values for position rows and their instrument descriptors. The list writer calls
 * the row writer for each element, and the row writer calls the descriptor writer when a row has
 * an instrument. Nothing is shared or modified, so the functions may be called in any order.
 */
#include "revud-iri-diradad/src/market/routes/position.h"

#include "foundation/src/time/time.h"

#include <nlohmann/json.hpp>

namespace revud_iri_diradad::market::routes {

nlohmann::json kotak_instrument_descriptor_json(const InstrumentDescriptor& d) {
  nlohmann::json out = nlohmann::json::object();
  out["strike"] = d.strike;
  out["optionType"] = d.optionType;
  out["expiry"] = d.expiry;
  out["underlying"] = d.underlying;
  out["instrumentType"] = d.instrumentType;
  return out;
}

// Absence becomes an explicit null here, so the result can be assigned to a key unconditionally;
// the row writer tests for presence itself and leaves its key out instead.
nlohmann::json kotak_instrument_descriptor_to_json(const std::optional<InstrumentDescriptor>& d) {
  return d ? kotak_instrument_descriptor_json(*d) : nlohmann::json(nullptr);
}

nlohmann::json kotak_position_row_json(const PositionRow& row) {
  // A dynamic object: written in ascending key order; the writer turns non-finite floats into
  // null and keeps the fraction of integral ones.
  nlohmann::json out = nlohmann::json::object();
  out["account_id"] = row.account_id;
  out["trading_symbol"] = row.trading_symbol;
  out["exchange_segment"] = row.exchange_segment;
  out["exchange_instrument_id"] = row.exchange_instrument_id;
  out["instrument_token"] = row.instrument_token;
  out["product_type"] = row.product_type;
  out["market_lot"] = row.market_lot;
  out["multiplier"] = row.multiplier;
  out["buy_qty"] = row.buy_qty;
  out["buy_avg"] = row.buy_avg;
  out["sell_qty"] = row.sell_qty;
  out["sell_avg"] = row.sell_avg;
  out["net_qty"] = row.net_qty;
  out["buy_amount"] = row.buy_amount;
  out["sell_amount"] = row.sell_amount;
  out["net_amount"] = row.net_amount;
  out["bep"] = row.bep;
  // Presence decides, not the value: an MTM of 0.0 is still written, and each of the three is
  // tested on its own, so a row may carry `mtm` alone.
  if (row.unrealized_mtm) out["unrealized_mtm"] = *row.unrealized_mtm;
  if (row.realized_mtm) out["realized_mtm"] = *row.realized_mtm;
  if (row.mtm) out["mtm"] = *row.mtm;
  out["last_updated"] =
      foundation::time::format_rfc3339(row.last_updated, foundation::time::Offset::UtcZ);
  if (row.instrument) out["instrument"] = kotak_instrument_descriptor_json(*row.instrument);
  out["entry_price"] = row.entry_price;
  return out;
}

nlohmann::json kotak_position_rows_json(std::span<const PositionRow> rows) {
  // Starting from an array makes an empty span come out as [], where a default-constructed value
  // would be null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(kotak_position_row_json(row));
  return out;
}

}  // namespace revud_iri_diradad::market::routes
