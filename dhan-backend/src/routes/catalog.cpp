#include "dhan-backend/src/routes/catalog.h"

#include "dhan-backend/src/client/connect.h"
#include "dhan-backend/src/market/chains.h"
#include "dhan-backend/src/market/events.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace dhan_backend::routes {

namespace rt = foundation::runtime;
using nlohmann::json;

namespace {

constexpr std::string_view kChainUnderlyings[] = {"NIFTY",      "BANKNIFTY", "FINNIFTY",
                                                  "MIDCPNIFTY", "SENSEX",    "BANKEX"};

json finite_or_null(double value) {
  return std::isfinite(value) ? json(value) : json(nullptr);
}

}  // namespace

json spot_instrument_json(const catalog::Instrument& instrument) {
  json row(json::value_t::object);
  row["instrumentId"] = instrument.token;
  row["optionType"] = "SPOT";
  row["strike"] = "SPOT";
  row["underlying"] = instrument.underlying;
  return row;
}

bool contract_filter(const catalog::Instrument& instrument, std::string_view underlying,
                     std::string_view expiry) {
  return instrument.underlying == underlying && instrument.expiry && *instrument.expiry == expiry &&
         market::is_option_contract(instrument.option);
}

std::int64_t contract_strike_key(double strike) {
  const double scaled = std::trunc(strike * 100.0);
  if (std::isnan(scaled)) return 0;
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

json& contract_row_entry(std::map<std::int64_t, json>& rows, std::int64_t key, double strike) {
  auto [it, inserted] = rows.try_emplace(key);
  if (inserted) {
    it->second = json(json::value_t::object);
    it->second["strike"] = finite_or_null(strike);
  }
  return it->second;
}

json dhan_master_status(const DhanRouteContext& context) {
  json reply(json::value_t::object);
  reply["exists"] = context.catalog_size > 0;
  reply["instrument_count"] = context.catalog_size;
  reply["success"] = true;
  return reply;
}

json dhan_master_progress(const lib::DhanState& state) {
  std::lock_guard lock(state.progress_mutex);
  return state.catalog_progress;
}

rt::Task<std::expected<json, std::string>> dhan_master_generate(DhanRouteContext context) {
  // Its own task: the download runs to its end even when this request goes away.
  auto ex = co_await rt::asio::this_coro::executor;
  auto run = context.state->tasks.spawn(
      ex, "catalog download",
      client::dhan_refresh_catalog(context.state, client::kRouteRefreshPercent));
  if (!run) co_return std::unexpected(std::string(client::kCatalogDownloadFailedText));
  auto joined = co_await run->join();
  if (!joined) co_return std::unexpected(std::string(client::kCatalogDownloadFailedText));
  co_return std::move(*joined);
}

json dhan_master_underlyings() {
  json names(json::value_t::array);
  for (const std::string_view name : kChainUnderlyings) names.push_back(name);
  json reply(json::value_t::object);
  reply["success"] = true;
  reply["underlyings"] = std::move(names);
  return reply;
}

json dhan_master_expiries(const DhanRouteContext& context) {
  std::string underlying = query_text(context.query, "underlying");
  json reply(json::value_t::object);
  reply["expiries"] = lib::dhan_option_expiries(*context.state, underlying);
  reply["success"] = true;
  reply["underlying"] = std::move(underlying);
  return reply;
}

json dhan_master_strikes(const DhanRouteContext& context) {
  const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(*context.state);
  const std::vector<double> strikes = market::chain_strike_filter(
      *installed, query_text(context.query, "underlying"), query_text(context.query, "expiry"));
  // Each comparison keeps the other operand, so a NaN never wins.
  std::optional<double> low;
  std::optional<double> high;
  for (const double strike : strikes) {
    low = low ? (strike < *low ? strike : *low) : strike;
    high = high ? (strike > *high ? strike : *high) : strike;
  }
  const json min = low ? finite_or_null(*low) : json(nullptr);
  const json max = high ? finite_or_null(*high) : json(nullptr);
  json reply(json::value_t::object);
  reply["max"] = max;
  reply["min"] = min;
  reply["strike_max"] = max;
  reply["strike_min"] = min;
  reply["success"] = true;
  return reply;
}

json dhan_chart_instruments(const lib::DhanState& state) {
  const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(state);
  json rows(json::value_t::array);
  // The market index keeps the index rows in catalog order; the segment decides which count.
  for (const std::uint32_t i : installed->market.index_rows()) {
    const catalog::Instrument& in = installed->instruments[i];
    if (in.segment == "IDX_I") rows.push_back(spot_instrument_json(in));
  }
  json reply(json::value_t::object);
  reply["spot_instruments"] = std::move(rows);
  reply["success"] = true;
  return reply;
}

json dhan_option_chain_contracts(const DhanRouteContext& context) {
  std::string underlying = query_text(context.query, "underlying");
  std::string expiry = query_text(context.query, "expiry");
  const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(*context.state);
  // The group of (underlying, expiry) holds its CE and PE rows with a strike; visited in catalog
  // order so that a later record of one key and side overwrites the earlier.
  std::vector<std::uint32_t> legs;
  if (const auto* group =
          installed->market.group(underlying, std::optional<std::string_view>(expiry))) {
    for (const auto& [strike, at] : group->legs) legs.insert(legs.end(), at.begin(), at.end());
  }
  std::ranges::sort(legs);
  std::map<std::int64_t, json> rows;
  for (const std::uint32_t i : legs) {
    const catalog::Instrument& in = installed->instruments[i];
    if (!in.strike || !contract_filter(in, underlying, expiry)) continue;
    json& row = contract_row_entry(rows, contract_strike_key(*in.strike), *in.strike);
    const bool call = in.option == "CE";
    row[call ? "ce_id" : "pe_id"] = in.security;
    row[call ? "ce_lot" : "pe_lot"] = in.lot;
  }
  json list(json::value_t::array);
  for (auto& [key, row] : rows) list.push_back(std::move(row));
  json reply(json::value_t::object);
  reply["expiry"] = std::move(expiry);
  reply["index"] = std::move(underlying);
  reply["rows"] = std::move(list);
  reply["success"] = true;
  return reply;
}

}  // namespace dhan_backend::routes
