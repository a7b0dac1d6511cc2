/*
 * Answers the master-data routes from the installed catalog and runs the catalog download on
 * demand. The strike, chart instrument and contract replies each take one snapshot of the catalog
 * and read everything from it, so index positions and records belong together even if a refresh
 * installs another meanwhile. The download runs as a task of the back end's group, with the
 * request only waiting on it.
 */
#include "dhan-backend/src/routes/catalog.h"

#include "dhan-backend/src/client/connect.h"
#include "dhan-backend/src/market/chains.h"
#include "dhan-backend/src/market/events.h"

#include "broker-core/src/routes/market_routes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace dhan_backend::routes {

namespace rt = foundation::runtime;
using nlohmann::json;

namespace br = broker_core::routes;

json spot_instrument_json(const catalog::Instrument& instrument) {
  json row(json::value_t::object);
  row["instrumentId"] = instrument.token;
  row["optionType"] = "SPOT";
  row["strike"] = "SPOT";
  row["underlying"] = instrument.underlying;
  return row;
}

// A record without an expiry never matches, not even an empty `expiry`; the optional is tested
// before it is dereferenced.
bool contract_filter(const catalog::Instrument& instrument, std::string_view underlying,
                     std::string_view expiry) {
  return instrument.underlying == underlying && instrument.expiry && *instrument.expiry == expiry &&
         market::is_option_contract(instrument.option);
}

json dhan_master_status(const DhanRouteContext& context) {
  return br::master_status_reply(context.catalog_size);
}

// The returned copy is made while the lock is still held, so a reader can't see a half-written
// progress record.
json dhan_master_progress(const lib::DhanState& state) {
  std::lock_guard lock(state.progress_mutex);
  return state.catalog_progress;
}

// Takes the context by value because a coroutine's reference parameter could dangle once it
// suspends.
rt::Task<std::expected<json, std::string>> dhan_master_generate(DhanRouteContext context) {
  // Its own task: the download runs to its end even when this request goes away.
  auto ex = co_await rt::asio::this_coro::executor;
  auto run = context.state->tasks.spawn(
      ex, "catalog download",
      client::dhan_refresh_catalog(context.state, client::kRouteRefreshPercent));
  // Failing to start the task and failing to join it give the same general text; an error from the
  // refresh itself is passed through unchanged by the last return.
  if (!run) co_return std::unexpected(std::string(client::kCatalogDownloadFailedText));
  auto joined = co_await run->join();
  if (!joined) co_return std::unexpected(std::string(client::kCatalogDownloadFailedText));
  co_return std::move(*joined);
}

json dhan_master_underlyings() {
  return br::master_underlyings_reply();
}

json dhan_master_expiries(const DhanRouteContext& context) {
  // Kept in a local because the lookup needs it before the reply takes it over by move.
  std::string underlying = query_text(context.query, "underlying");
  auto expiries = lib::dhan_option_expiries(*context.state, underlying);
  return br::master_expiries_reply(std::move(underlying), std::move(expiries));
}

json dhan_master_strikes(const DhanRouteContext& context) {
  const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(*context.state);
  const std::vector<double> strikes = market::chain_strike_filter(
      *installed, query_text(context.query, "underlying"), query_text(context.query, "expiry"));
  return br::master_strikes_reply(strikes);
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
  // An unknown underlying or expiry has no group, which leaves `legs` empty and gives a reply
  // without rows rather than an error.
  if (const auto* group =
          installed->market.group(underlying, std::optional<std::string_view>(expiry))) {
    for (const auto& [strike, at] : group->legs) legs.insert(legs.end(), at.begin(), at.end());
  }
  // The group is gathered strike by strike, so positions may be out of catalog order. If 7 and 3
  // share a strike key and side, sorting visits 3 first and lets 7 overwrite it.
  std::ranges::sort(legs);
  br::ContractRows rows;
  for (const std::uint32_t i : legs) {
    const catalog::Instrument& in = installed->instruments[i];
    // Also guards the dereference of the strike below.
    if (!in.strike || !contract_filter(in, underlying, expiry)) continue;
    // The flag selects the CE side; false means PE, as the filter has let only those two through.
    rows.add(*in.strike, in.option == "CE", in.security, in.lot);
  }
  return br::contracts_reply(std::move(underlying), std::move(expiry), rows.take_rows());
}

}  // namespace dhan_backend::routes
