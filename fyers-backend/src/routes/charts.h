// fyers_backend::routes charts: the chart instruments, candle, recorded-tick, ATM-straddle
// history and CPR routes, on broker core's chart-route rules (broker-core/src/routes/
// chart_routes.h), chart store and CPR levels.
//
// - GET /api/market/chart/instruments: {"spot_instruments": the catalog's index rows, "success"}.
// - GET /api/market/chart/ohlc/{token}?interval&start_date&end_date&fresh: the chart history
//   (history.h); {"data": [candle...], "success": true}.
// - GET /api/market/chart/ticks/{token}?date and GET /api/market/atm-straddle/history
//   ?underlying&expiry&date: the "tick" series of the catalog instrument (its Kite-style record's
//   key) or the "atm" series "<underlying>:<expiry>", read after the recorder's flush ("Fyers
//   chart cache read failed" when the read is lost); {"data"|"points": [payload...], "success"}.
// - GET /api/market/cpr/{index}: the first IDX_I record whose underlying is the index ("CPR index
//   absent from Fyers catalog"), its daily candles from 14 days to 1 day before today (Indian
//   date), broker core's CPR levels of the last one; {"cpr": levels or null, "success": true}.
//
// Thread safety: the catalog lock only for the lookups; no lock of the back end while waiting.
#pragma once

#include "fyers-backend/src/state/state.h"

#include "broker-core/src/routes/local_api.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

namespace fyers_backend::routes {

using ChartOutcome = std::expected<nlohmann::json, std::string>;

[[nodiscard]] nlohmann::json fyers_chart_instruments(const state::FyersState& state);

[[nodiscard]] foundation::runtime::Task<ChartOutcome> fyers_chart_candles(
    std::shared_ptr<state::FyersState> state, std::string token,
    broker_core::routes::QueryMap query);

[[nodiscard]] foundation::runtime::Task<ChartOutcome> fyers_recorded_history(
    std::shared_ptr<state::FyersState> state, std::string token,
    broker_core::routes::QueryMap query, bool straddle);

[[nodiscard]] foundation::runtime::Task<ChartOutcome> fyers_cpr(
    std::shared_ptr<state::FyersState> state, std::string index);

}  // namespace fyers_backend::routes
