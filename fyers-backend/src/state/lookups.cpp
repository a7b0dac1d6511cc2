/*
 * Finds instruments by token, tells finished orders from live ones and gathers the strikes of an
 * option chain. The token lookups build on each other: one finds the position, the next copies the
 * record or returns the error text, and the last does so on the state's current catalog.
 */
#include "fyers-backend/src/state/lookups.h"

#include "broker-core/src/orders/batch_rules.h"

#include <nlohmann/json.hpp>

namespace fyers_backend::state {

std::optional<std::size_t> fyers_find_position(const FyersCatalog& catalog, std::uint32_t token) {
  const auto& records = catalog.records;
  if (auto it = catalog.token_index.find(token); it != catalog.token_index.end()) {
    // The bound is tested before the record is read: index 12 in a catalog of 10 falls through to
    // the scan.
    if (it->second < records.size() && records[it->second].token == token) return it->second;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].token == token) return i;
  }
  return std::nullopt;
}

std::expected<market::Instrument, std::string> fyers_find_instrument(const FyersCatalog& catalog,
                                                                     std::uint32_t token) {
  if (const auto position = fyers_find_position(catalog, token)) {
    return catalog.records[*position];
  }
  return std::unexpected(std::string(kFyersInstrumentAbsent));
}

std::expected<market::Instrument, std::string> fyers_catalog_instrument(const FyersState& state,
                                                                        std::uint32_t token) {
  // The snapshot lives until the end of this statement, and the result is a copy, so nothing
  // returned points into the catalog.
  return fyers_find_instrument(*fyers_catalog_snapshot(state), token);
}

bool fyers_order_is_terminal(const nlohmann::json& order) {
  if (!order.is_object()) return false;
  auto status = order.find("status");
  // An order without a readable status counts as live, so its open quantity stays reserved.
  if (status == order.end() || !status->is_string()) return false;
  const auto& text = status->get_ref<const std::string&>();
  return text == "EXPIRED" || broker_core::orders::is_final_order_status(text);
}

std::vector<double> fyers_chain_strikes(std::span<const market::Instrument> catalog,
                                        const std::map<std::string, std::string>& query) {
  // The view points into `query`, which must outlive it.
  auto param = [&](const std::string& key) -> std::string_view {
    auto it = query.find(key);
    return it == query.end() ? std::string_view() : std::string_view(it->second);
  };
  const auto underlying = param("underlying");
  const auto expiry = param("expiry");
  std::vector<double> strikes;
  for (const auto& record : catalog) {
    // Both must be present before they are dereferenced below. Strikes are neither sorted nor made
    // unique: two matching records at 100 give 100 twice.
    if (!record.strike || !record.expiry) continue;
    if (record.underlying == underlying && *record.expiry == expiry) {
      strikes.push_back(*record.strike);
    }
  }
  return strikes;
}

}  // namespace fyers_backend::state
