// zerodha_backend::market chart routes: recorded chart history (ticks of one instrument, ATM
// straddle points of one chain) read from the chart store, the CPR levels of an index, and the
// one-off quotes route; and their registration in the route table.
//
// Every route needs a Kite session and answers "Kite login required" when the session ended or
// changed while it read. Store and master reads run on the blocking pool, each with its own
// connection; the routes take no lock of their own besides the history lock of the CPR route
// (inside fetch_kite_history).
//
// Thread safety: every handler may run in any number of tasks at once.
#pragma once

#include "broker-core/src/market/cpr.h"
#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/lib/router.h"
#include "zerodha-backend/src/market/charts.h"
#include "zerodha-backend/src/market/history.h"

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::market {

// The stored tick payloads of `token` on `day` (blocking): Input "Chart instrument absent from
// master" when the master lacks the token; the store's errors.
[[nodiscard]] std::expected<std::vector<nlohmann::json>, ApiError> read_tick_history(
    const std::filesystem::path& instruments_path, const ChartStore& store, std::uint32_t token,
    std::string_view day);

// GET /api/market/chart/ticks/:token?date=: {"data":[...],"success":true}.
foundation::runtime::Task<foundation::net::Response> zerodha_chart_ticks_handler(
    app::ZerodhaState state, foundation::net::Request request);
// GET /api/market/atm-straddle/history?underlying&expiry[&date]: {"points":[...],"success":true}.
// Without a date it reads today's Indian date.
foundation::runtime::Task<foundation::net::Response> zerodha_atm_straddle_history_handler(
    app::ZerodhaState state, foundation::net::Request request);

using broker_core::market::cpr_levels;
using broker_core::market::CprLevels;

// GET /api/market/cpr/:index for the six index underlyings: the levels of the last daily candle
// of the 14 Indian days before today, {"cpr":{...},"source_date":..,"success":true}, or
// {"cpr":null,"message":"No previous trading-day candle available","success":true}.
foundation::runtime::Task<foundation::net::Response> zerodha_cpr_handler(
    app::ZerodhaState state, foundation::net::Request request);

// The tokens of a quote request: comma-separated unsigned 32-bit decimals (an optional leading
// '+'), sorted and without repeats. Error: Input "Invalid quote token" at the first bad piece.
[[nodiscard]] std::expected<std::set<std::uint32_t>, ApiError> parse_quote_tokens(
    std::string_view text);

// GET /api/market/quotes?tokens=: Kite's quote `data` for master tokens only,
// {"data":..,"success":true}.
foundation::runtime::Task<foundation::net::Response> zerodha_quotes_handler(
    app::ZerodhaState state, foundation::net::Request request);

// Sets the handlers above and the OHLC route under their route-table names.
void add_chart_handlers(lib::RouteHandlers& handlers);

}  // namespace zerodha_backend::market
