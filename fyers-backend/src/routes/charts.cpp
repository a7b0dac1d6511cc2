/*
 * Serves chart data: index instruments from the catalog, fetched candles, recorded series and CPR
 * levels. Each route first turns its request into a catalog token or a series key, then awaits the
 * fetch or read, and wraps the result under the member name its reply uses. An error at one step
 * ends the route and is returned in place of a reply.
 */
#include "fyers-backend/src/routes/charts.h"

#include "fyers-backend/src/history/history.h"
#include "fyers-backend/src/market/kite.h"
#include "fyers-backend/src/state/lookups.h"

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/market/candles.h"
#include "broker-core/src/routes/chart_routes.h"
#include "foundation/src/time/time.h"

#include <optional>
#include <utility>

namespace fyers_backend::routes {

namespace rt = foundation::runtime;
namespace ftime = foundation::time;
namespace charts = broker_core::charts;
namespace br = broker_core::routes;
using nlohmann::json;

namespace {

constexpr std::string_view kReadFailedText = "Fyers chart cache read failed";
constexpr std::string_view kCprIndexText = "CPR index absent from Fyers catalog";

}  // namespace

json fyers_chart_instruments(const state::FyersState& state) {
  const auto catalog = state::fyers_catalog_snapshot(state);
  return br::chart_reply("spot_instruments", market::fyers_spot_instrument_json(catalog->records));
}

rt::Task<ChartOutcome> fyers_chart_candles(std::shared_ptr<state::FyersState> state,
                                           std::string token, br::QueryMap query) {
  // Parsed before the fetch, so a query that is refused costs no history request.
  auto asked = br::parse_candle_query(token, query);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  auto candles = co_await history::fyers_fetch_chart_history(
      std::move(state), std::move(asked->start_date), std::move(asked->end_date), asked->token,
      asked->interval, asked->fresh);
  if (!candles) co_return std::unexpected(std::move(candles.error()));
  co_return br::chart_reply("data", broker_core::market::history_candles_json(*candles));
}

// One reader for two series: the flag decides how the key is built, which kind is read and whether
// the reply names its payloads "points" or "data".
rt::Task<ChartOutcome> fyers_recorded_history(std::shared_ptr<state::FyersState> state,
                                              std::string token, br::QueryMap query,
                                              bool straddle) {
  std::string_view kind = charts::kChartKindAtm;
  std::string key;
  if (straddle) {
    // The token is ignored here; the query alone makes the key. Underlying NIFTY with expiry
    // 2025-01-30 reads "NIFTY:2025-01-30".
    key = br::query_text(query, "underlying") + ":" + br::query_text(query, "expiry");
  } else {
    const auto parsed = br::parse_chart_token(token);
    if (!parsed) co_return std::unexpected(parsed.error());
    // The token is not the key itself: it must resolve to a catalog instrument, from whose
    // Kite-style record the key is made.
    auto instrument = state::fyers_catalog_instrument(*state, *parsed);
    if (!instrument) co_return std::unexpected(std::move(instrument.error()));
    kind = charts::kChartKindTick;
    key = charts::chart_tick_key(market::fyers_kite_instrument(*instrument));
  }
  auto records = co_await br::read_recorded_history(state->chart_recorder, kind, std::move(key),
                                                    br::recorded_history_day(query, *state->clock),
                                                    kReadFailedText);
  if (!records) co_return std::unexpected(std::move(records.error()));
  co_return br::chart_reply(straddle ? "points" : "data", std::move(*records));
}

rt::Task<ChartOutcome> fyers_cpr(std::shared_ptr<state::FyersState> state, std::string index) {
  // Only the token leaves the inner block, so the catalog snapshot is released before the history
  // request is awaited.
  std::optional<std::uint32_t> token;
  {
    const auto catalog = state::fyers_catalog_snapshot(*state);
    for (const auto& record : catalog->records) {
      // Both comparisons are exact, and the first match in catalog order wins.
      if (record.underlying == index && record.segment == "IDX_I") {
        token = record.token;
        break;
      }
    }
  }
  if (!token) co_return std::unexpected(std::string(kCprIndexText));
  const ftime::Date today = ftime::ist_date(state->clock->now());
  auto candles = co_await history::fyers_fetch_chart_history(
      state, ftime::format_date(ftime::add_days(today, -14)),
      ftime::format_date(ftime::add_days(today, -1)), *token, broker_core::market::kDailyInterval,
      false);
  if (!candles) co_return std::unexpected(std::move(candles.error()));
  co_return br::chart_reply("cpr", broker_core::market::last_candle_cpr_json(*candles));
}

}  // namespace fyers_backend::routes
