// dhan_backend::routes catalog: the catalog's presence and download progress, the master-data
// questions of the front end, and the catalog download on demand.
//
// - GET /api/market/master/status: {"exists": size > 0, "instrument_count", "success": true} of
//   the catalog size the frame read.
// - GET /api/market/master/progress: `catalog_progress` as stored.
// - POST /api/market/master/generate (body ignored): the connect task's catalog refresh with the
//   start record's percent 0, run as the task "catalog download" of the back end's group, which
//   the route only awaits: a client that goes away leaves it to run to its end, so
//   `catalog_progress` never stays "running". The refresh holds `catalog_refresh_lock` for the
//   install, the write and the default chain, so two downloads never write `catalog.json` at
//   once. {"instrument_count", "success": true}, or the refresh's failure text.
// - GET /api/market/master/underlyings: the six chain underlyings, fixed.
// - GET /api/market/master/expiries?underlying: the underlying's option expiries from today on;
//   the query text is used as given, not upper-cased.
// - GET /api/market/master/strikes?underlying&expiry: the least and greatest strike of the
//   records of that underlying and expiry as `min`/`strike_min` and `max`/`strike_max`; each null
//   when there is none or it is not finite.
// - GET /api/market/chart/instruments: {"spot_instruments": [{instrumentId, optionType "SPOT",
//   strike "SPOT", underlying}] of every IDX_I record in catalog order}.
// - GET /api/market/option-chain/contracts?underlying&expiry: the CE and PE contracts of that
//   underlying and expiry as rows {strike, ce_id, ce_lot, pe_id, pe_lot} ascending by the strike
//   key (strike * 100 truncated toward zero, saturating), a later record of one key and side
//   overwriting the earlier; {"expiry", "index", "rows", "success": true}.
// An absent query key counts as "".
//
// Thread safety: the read routes copy the installed catalog's pointer and read it without a lock.
#pragma once

#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/routes/frame.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace dhan_backend::routes {

// {instrumentId: token, optionType: "SPOT", strike: "SPOT", underlying}.
[[nodiscard]] nlohmann::json spot_instrument_json(const catalog::Instrument& instrument);

// Whether the record is a CE or PE contract of `underlying` expiring on `expiry`.
[[nodiscard]] bool contract_filter(const catalog::Instrument& instrument,
                                   std::string_view underlying, std::string_view expiry);

[[nodiscard]] nlohmann::json dhan_master_status(const DhanRouteContext& context);
[[nodiscard]] nlohmann::json dhan_master_progress(const lib::DhanState& state);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_master_generate(DhanRouteContext context);
[[nodiscard]] nlohmann::json dhan_master_underlyings();
[[nodiscard]] nlohmann::json dhan_master_expiries(const DhanRouteContext& context);
[[nodiscard]] nlohmann::json dhan_master_strikes(const DhanRouteContext& context);
[[nodiscard]] nlohmann::json dhan_chart_instruments(const lib::DhanState& state);
[[nodiscard]] nlohmann::json dhan_option_chain_contracts(const DhanRouteContext& context);

}  // namespace dhan_backend::routes
