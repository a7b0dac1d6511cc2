#include "fyers-backend/src/history/history.h"

#include "foundation/src/time/time.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/state/lookups.h"
#include "fyers-backend/src/state/state.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace fyers_backend::history {

namespace rt = foundation::runtime;
namespace ftime = foundation::time;
namespace market = broker_core::market;
using nlohmann::json;

namespace {

std::int64_t anchor_minute(std::string_view exchange) {
  return exchange == "MCX" || exchange == "CDS" || exchange == "BCD"
             ? market::kCommodityAnchorMinute
             : market::kEquityAnchorMinute;
}

}  // namespace

std::string fyers_chart_date_error() {
  return std::string(market::kChartDateText);
}

std::optional<std::uint32_t> fyers_fetch_resolution(std::uint32_t interval) {
  if (!market::is_supported_chart_interval(interval)) return std::nullopt;
  if (interval == market::kDailyInterval) return interval;
  for (std::uint32_t resolution : {60u, 30u, 15u, 5u}) {
    if (interval % resolution == 0) return resolution;
  }
  return 1;
}

json fyers_history_query(std::string_view symbol, std::uint32_t resolution,
                         std::string_view range_from, std::string_view range_to) {
  json query = json::object();
  query["symbol"] = symbol;
  query["resolution"] =
      resolution == market::kDailyInterval ? std::string("D") : std::to_string(resolution);
  query["date_format"] = "1";
  query["range_from"] = range_from;
  query["range_to"] = range_to;
  query["cont_flag"] = "1";
  query["oi_flag"] = "1";
  return query;
}

std::expected<std::vector<FyersCandle>, std::string> fyers_parse_candles(const json& reply) {
  using Out = std::expected<std::vector<FyersCandle>, std::string>;
  const auto fail = [](std::string_view text) { return Out(std::unexpect, std::string(text)); };
  const json* rows = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("candles"); it != reply.end() && it->is_array()) rows = &*it;
  }
  if (rows == nullptr) return fail(kCandlesMissingText);
  std::vector<FyersCandle> candles;
  candles.reserve(rows->size());
  for (const json& row : *rows) {
    if (!row.is_array() || row.size() < 6) return fail(kIncompleteCandleText);
    std::array<double, 6> v{};
    for (std::size_t k = 0; k < v.size(); ++k) {
      const auto value = market::finite_candle_number(row[k]);
      if (!value) return fail(kInvalidNumberText);
      v[k] = *value;
    }
    const auto [t, open, high, low, close, volume] = v;
    if (!(t > 0.0) || t > market::kLastCandleSecond || open < 0.0 || low < 0.0 ||
        high < std::max(open, close) || low > std::min(open, close) || volume < 0.0) {
      return fail(kInvalidValuesText);
    }
    FyersCandle c;
    c.timestamp = static_cast<std::int64_t>(t * 1000.0);
    c.open = open;
    c.high = high;
    c.low = low;
    c.close = close;
    c.volume = volume;
    if (row.size() > 6) c.oi = row[6];
    candles.push_back(std::move(c));
  }
  market::sort_history_candles(candles);
  return candles;
}

rt::Task<std::expected<std::vector<FyersCandle>, std::string>> fyers_fetch_chart_history(
    std::shared_ptr<state::FyersState> state, std::string start_date, std::string end_date,
    std::uint32_t token, std::uint32_t interval, bool fresh) {
  using Out = std::expected<std::vector<FyersCandle>, std::string>;
  const auto fail = [](std::string_view text) { return Out(std::unexpect, std::string(text)); };
  std::uint64_t generation = 0;
  {
    auto session = co_await client::fyers_current_session(state);
    if (!session) co_return Out(std::unexpect, std::move(session.error()));
    generation = session->session_generation;
  }  // the copy's secrets are wiped here
  auto instrument = state::fyers_catalog_instrument(*state, token);
  if (!instrument) co_return Out(std::unexpect, std::move(instrument.error()));
  const auto range = market::chart_history_range(start_date, end_date);
  if (!range) co_return Out(std::unexpect, range.error());
  const auto resolution = fyers_fetch_resolution(interval);
  if (!resolution) co_return fail(kChartIntervalText);

  std::string key = market::history_cache_key(generation, token, instrument->symbol,
                                              instrument->expiry, start_date, end_date, interval);
  FyersHistoryCache& cache = state->history;
  const auto& monotonic = *state->client->limits->clock;
  auto guard = co_await cache.lock.lock();
  cache.entries.expire(monotonic.now());
  if (!fresh) {
    if (const auto* hit = cache.entries.find(key)) co_return hit->candles;
  }

  const bool daily = *resolution == market::kDailyInterval;
  std::vector<FyersCandle> candles;
  for (const auto& [chunk_start, chunk_end] :
       market::chart_history_chunks(range->first, range->second, daily)) {
    json query =
        fyers_history_query(instrument->symbol, *resolution, ftime::format_date(chunk_start),
                            ftime::format_date(chunk_end));
    auto reply = co_await client::fyers_send_request(
        std::nullopt, "GET", state, std::string(kFyersHistoryPath), std::move(query), false);
    if (!reply) co_return Out(std::unexpect, std::move(reply.error()));
    auto parsed = fyers_parse_candles(*reply);
    if (!parsed) co_return Out(std::unexpect, std::move(parsed.error()));
    candles.insert(candles.end(), std::make_move_iterator(parsed->begin()),
                   std::make_move_iterator(parsed->end()));
  }

  {
    auto session = co_await client::fyers_current_session(state);
    if (!session) co_return Out(std::unexpect, std::move(session.error()));
    if (session->session_generation != generation) co_return fail(kSessionChangedText);
  }
  auto again = state::fyers_catalog_instrument(*state, token);
  if (!again) co_return Out(std::unexpect, std::move(again.error()));
  if (again->symbol != instrument->symbol || again->expiry != instrument->expiry) {
    co_return fail(kInstrumentChangedText);
  }

  market::sort_history_candles(candles);
  if (*resolution != interval) {
    candles = market::aggregate_history_candles(std::move(candles), interval,
                                                anchor_minute(instrument->exchange));
  }
  cache.entries.insert(std::move(key), candles, monotonic.now());
  co_return candles;
}

}  // namespace fyers_backend::history
