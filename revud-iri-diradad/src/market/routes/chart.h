// revud_iri_diradad::market::routes chart: the chart screens' three routes.
//
// GET /api/market/chart/instruments: {"spot_instruments": the eight index rows, "success": true},
// each row {"instrumentId": integer, "optionType": "SPOT", "strike": "SPOT", "underlying"}, in a
// fixed order. Uses no state and needs no sign-in.
//
// GET /api/market/chart/ticks/:token?date=YYYY-MM-DD: the ticks this back end recorded in
// `ticks.db` on one UTC calendar day (00:00:00+00:00 to the next day's), the day defaulting to
// the clock's UTC date. A chart token or index spelling reads the ticks stored under the index's
// feed name (26001 reads "Nifty Bank"); any other text is matched as it is against the stored
// token or name. {"count", "data": [TickRow], "date", "success": true, "token": the name read}.
//
// GET /api/market/chart/ohlc/:token: candles fetched from Kotak on every request (nothing is
// cached). Query: `interval` in minutes (default 1; 1, 3, 5, 10, 15, 30, 60, 1440, 10080),
// `end_date` (default the clock's Indian date), `start_date` (default five days before the end),
// `underlying`, `spot`. The range must be ordered and span fewer days than the interval's limit
// (30, 60, 90 or 180). The symbol sent: with `spot`, the feed pair of `underlying` (else of the
// path token), "nse_cm|Nifty Bank"; without, the path token must be digits, placed in the
// options segment of `underlying`, or else in the one segment of nse_cm, nse_fo, bse_cm, bse_fo
// whose registry knows it. {"count", "data": [candles], "end_date", "interval_minutes",
// "start_date", "success": true, "token": the path token}. Input the screen shows (interval,
// range, instrument) is 200 {"error", "success": false}; a date that does not read, a missing
// registry (404) and a failed fetch are error replies with their statuses.
//
// Checks run in the order above; the first failure decides. Thread safety: every handler may run
// in any number of tasks at once; the tick read runs on the blocking pool.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/time/time.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/storage/store.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace revud_iri_diradad::market::routes {

// One stored tick as the ticks route writes it; `qty` is always null (a stored tick has no
// per-trade quantity).
struct TickRow {
  // The stored instant again in the store's layout (+00:00, shortest exact fraction).
  std::string timestamp;
  double price = 0.0;
  std::optional<std::uint64_t> total_traded_quantity;
  std::optional<double> average_traded_price;
};

[[nodiscard]] TickRow kotak_tick_row(const storage::KotakTickPoint& point);
// {"average_traded_price", "price", "qty": null, "timestamp", "total_traded_quantity"}; absent
// and non-finite numbers are null.
[[nodiscard]] nlohmann::json kotak_tick_row_json(const TickRow& row);

// A date of a market query, read with %Y-%m-%d. Error (Storage): "invalid date '<text>': " +
// the date reader's reason.
[[nodiscard]] std::expected<foundation::time::Date, KotakError> kotak_query_date(
    std::string_view text);

// One row of the OHLC route's interval table.
struct KotakCandleInterval {
  std::uint32_t minutes = 0;
  std::string_view code;  // Kotak's interval code
  std::int64_t max_days = 0;
};
// The row of `minutes`, or none for an interval Kotak is not asked for.
[[nodiscard]] std::optional<KotakCandleInterval> kotak_candle_interval(std::uint32_t minutes);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_chart_instruments_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_chart_ticks_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> chart_ohlc_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);

}  // namespace revud_iri_diradad::market::routes
