// dhan_backend::routes charts: the candle, recorded-tick, ATM-straddle history and CPR routes.
//
// - GET /api/market/chart/ohlc/{token}?interval&start_date&end_date&fresh: the chart history
//   fetch (history.h) with the token ("Invalid chart instrument" unless an unsigned 32-bit
//   decimal, "+" allowed), the interval (1 when absent, "Invalid candle interval" when not such a
//   number), the two dates as given ("" when absent) and `fresh` exactly "true";
//   {"data": [candle...], "success": true}.
// - GET /api/market/chart/ticks/{token}?date and GET /api/market/atm-straddle/history
//   ?underlying&expiry&date: the "tick" series of the instrument ("Invalid chart token"; the
//   catalog lookup's text) or the "atm" series "<underlying>:<expiry>", on `date` or today's
//   Indian date. The chart recorder is flushed first so that what the market events recorded
//   moments before is in the file ("channel closed" once the recorder has ended), then a set
//   incomplete flag refuses with "Chart recording incomplete", then the store is read on the
//   blocking pool ("Dhan chart cache read failed" when the read is lost; the store's text);
//   {"data"|"points": [payload...], "success": true}, oldest first.
// - GET /api/market/cpr/{index}: the first IDX_I record whose underlying is the index ("CPR index
//   absent from Dhan catalog"), its daily candles of the previous two weeks, and broker core's CPR
//   levels of the last one; {"cpr": levels or null, "success": true}.
//
// Thread safety: no lock of the back end is held while a route waits; the catalog lock only for
// the lookups.
#pragma once

#include "dhan-backend/src/routes/frame.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace dhan_backend::routes {

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_chart_candles(DhanRouteContext context);

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_recorded_history(DhanRouteContext context, bool straddle);

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>> dhan_cpr(
    DhanRouteContext context);

}  // namespace dhan_backend::routes
