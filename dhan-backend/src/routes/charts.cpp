#include "dhan-backend/src/routes/charts.h"

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/market/cpr.h"
#include "dhan-backend/src/history/history.h"
#include "dhan-backend/src/normalize/positions.h"
#include "foundation/src/net/extract.h"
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
using nlohmann::json;
using Result = std::expected<json, std::string>;

namespace {

constexpr std::string_view kIncompleteText = "Chart recording incomplete";
constexpr std::string_view kReadFailedText = "Dhan chart cache read failed";
constexpr std::string_view kCprIndexText = "CPR index absent from Dhan catalog";

std::optional<std::uint32_t> parse_token(std::string_view text) {
  auto parsed = foundation::net::parse_query_value<std::uint32_t>(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string indian_today(const lib::DhanState& state) {
  return ftime::format_date(ftime::ist_date(state.clock->now()));
}

json success_with(std::string_view member, json value) {
  json body = json::object();
  body[std::string(member)] = std::move(value);
  body["success"] = true;
  return body;
}

// The read's outcome; none when the job did not complete.
using ReadOutcome = std::optional<std::expected<std::vector<json>, charts::ChartError>>;

}  // namespace

rt::Task<Result> dhan_chart_candles(DhanRouteContext context) {
  const auto token = parse_token(context.parameter);
  if (!token) co_return std::unexpected(std::string("Invalid chart instrument"));
  std::uint32_t interval = 1;
  if (auto it = context.query.find("interval"); it != context.query.end()) {
    const auto parsed = parse_token(it->second);
    if (!parsed) co_return std::unexpected(std::string("Invalid candle interval"));
    interval = *parsed;
  }
  const bool fresh = query_text(context.query, "fresh") == "true";
  auto candles = co_await history::dhan_fetch_chart_history(
      context.state, query_text(context.query, "start_date"), query_text(context.query, "end_date"),
      *token, interval, fresh);
  if (!candles) co_return std::unexpected(std::move(candles.error()));
  co_return success_with("data", history::dhan_candles_json(*candles));
}

rt::Task<Result> dhan_recorded_history(DhanRouteContext context, bool straddle) {
  const lib::DhanState& state = *context.state;
  std::string_view kind = charts::kChartKindAtm;
  std::string key;
  if (straddle) {
    key = query_text(context.query, "underlying") + ":" + query_text(context.query, "expiry");
  } else {
    const auto token = parse_token(context.parameter);
    if (!token) co_return std::unexpected(std::string("Invalid chart token"));
    auto instrument = lib::dhan_catalog_instrument(state, *token);
    if (!instrument) co_return std::unexpected(std::move(instrument.error()));
    kind = charts::kChartKindTick;
    key = charts::chart_tick_key(normalize::dhan_kite_instrument(*instrument));
  }
  auto day_it = context.query.find("date");
  std::string day = day_it != context.query.end() ? day_it->second : indian_today(state);

  auto flushed = co_await charts::flush_chart_recorder(state.chart_recorder);
  if (!flushed) co_return std::unexpected(charts::api_error_text(flushed.error()));
  if (state.chart_recorder->store.history_incomplete()) {
    co_return std::unexpected(std::string(kIncompleteText));
  }

  auto job = [store = state.chart_recorder->store, kind, key = std::move(key),
              day = std::move(day)]() -> ReadOutcome {
    try {
      return charts::read_chart_records(store, kind, key, day);
    } catch (...) {
      return std::nullopt;
    }
  };
  ReadOutcome read = co_await rt::spawn_blocking(std::move(job));
  if (!read) co_return std::unexpected(std::string(kReadFailedText));
  if (!*read) co_return std::unexpected(charts::api_error_text(read->error()));
  // Moved, not copied: a day of ticks is tens of thousands of records.
  json records(json::value_t::array);
  auto& items = records.get_ref<json::array_t&>();
  items.reserve((*read)->size());
  std::move((*read)->begin(), (*read)->end(), std::back_inserter(items));
  co_return success_with(straddle ? "points" : "data", std::move(records));
}

rt::Task<Result> dhan_cpr(DhanRouteContext context) {
  std::optional<std::uint32_t> token;
  {
    const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(*context.state);
    for (const auto& record : installed->instruments) {
      if (record.underlying == context.parameter && record.segment == "IDX_I") {
        token = record.token;
        break;
      }
    }
  }
  if (!token) co_return std::unexpected(std::string(kCprIndexText));
  const ftime::Date today = ftime::ist_date(context.state->clock->now());
  auto candles = co_await history::dhan_fetch_chart_history(
      context.state, ftime::format_date(ftime::add_days(today, -14)),
      ftime::format_date(ftime::add_days(today, -1)), *token, history::kDailyInterval, false);
  if (!candles) co_return std::unexpected(std::move(candles.error()));
  if (candles->empty()) co_return success_with("cpr", json(nullptr));
  const history::DhanCandle& last = candles->back();
  const auto levels = broker_core::market::cpr_levels(last.high, last.low, last.close);
  co_return success_with("cpr", broker_core::market::cpr_levels_json(levels));
}

}  // namespace dhan_backend::routes
