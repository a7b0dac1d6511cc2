/*
 * Serves candles, recorded chart history and the CPR of an index. Each route resolves its request
 * to a token or a recorder key, awaits the history fetch or the recorder read, and wraps the
 * result under the reply key its chart expects. An error at any step ends the route with that
 * step's text.
 */
#include "dhan-backend/src/routes/charts.h"

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/market/candles.h"
#include "broker-core/src/routes/chart_routes.h"
#include "dhan-backend/src/history/history.h"
#include "dhan-backend/src/normalize/positions.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace dhan_backend::routes {

namespace rt = foundation::runtime;
namespace ftime = foundation::time;
namespace charts = broker_core::charts;
namespace br = broker_core::routes;
using nlohmann::json;
using Result = std::expected<json, std::string>;

namespace {

constexpr std::string_view kReadFailedText = "Dhan chart cache read failed";
constexpr std::string_view kCprIndexText = "CPR index absent from Dhan catalog";

}  // namespace

rt::Task<Result> dhan_chart_candles(DhanRouteContext context) {
  auto query = br::parse_candle_query(context.parameter, context.query);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto candles = co_await history::dhan_fetch_chart_history(
      context.state, std::move(query->start_date), std::move(query->end_date), query->token,
      query->interval, query->fresh);
  if (!candles) co_return std::unexpected(std::move(candles.error()));
  co_return br::chart_reply("data", broker_core::market::history_candles_json(*candles));
}

// A straddle is looked up by the query's underlying and expiry joined with a colon, and needs no
// catalog record. Otherwise the token must parse and be in the catalog, because the tick key is
// built from the instrument.
rt::Task<Result> dhan_recorded_history(DhanRouteContext context, bool straddle) {
  const lib::DhanState& state = *context.state;
  std::string_view kind = charts::kChartKindAtm;
  std::string key;
  if (straddle) {
    key = query_text(context.query, "underlying") + ":" + query_text(context.query, "expiry");
  } else {
    const auto token = br::parse_chart_token(context.parameter);
    if (!token) co_return std::unexpected(token.error());
    auto instrument = lib::dhan_catalog_instrument(state, *token);
    if (!instrument) co_return std::unexpected(std::move(instrument.error()));
    kind = charts::kChartKindTick;
    // The key function takes broker core's record, hence the conversion first.
    key = charts::chart_tick_key(normalize::dhan_kite_instrument(*instrument));
  }
  auto records = co_await br::read_recorded_history(
      state.chart_recorder, kind, std::move(key),
      br::recorded_history_day(context.query, *state.clock), kReadFailedText);
  if (!records) co_return std::unexpected(std::move(records.error()));
  co_return br::chart_reply(straddle ? "points" : "data", std::move(*records));
}

rt::Task<Result> dhan_cpr(DhanRouteContext context) {
  std::optional<std::uint32_t> token;
  {
    // The inner scope drops the snapshot before the fetch is awaited; only the token is carried
    // out of it.
    const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(*context.state);
    for (const auto& record : installed->instruments) {
      // An exact match on the name as given; the first such index record in catalog order wins.
      if (record.underlying == context.parameter && record.segment == "IDX_I") {
        token = record.token;
        break;
      }
    }
  }
  if (!token) co_return std::unexpected(std::string(kCprIndexText));
  const ftime::Date today = ftime::ist_date(context.state->clock->now());
  // Asks for the 14 calendar days ending yesterday, by the Indian date: on the 20th, the 6th to
  // the 19th. Today's unfinished candle stays out, and the span reaches back over weekends and
  // holidays to find a last completed day.
  auto candles = co_await history::dhan_fetch_chart_history(
      context.state, ftime::format_date(ftime::add_days(today, -14)),
      ftime::format_date(ftime::add_days(today, -1)), *token, history::kDailyInterval, false);
  if (!candles) co_return std::unexpected(std::move(candles.error()));
  co_return br::chart_reply("cpr", broker_core::market::last_candle_cpr_json(*candles));
}

}  // namespace dhan_backend::routes
