/*
 * Answers a chart request with candles from Fyers' history endpoint. Caching, chunking and the
 * order of steps belong to broker core's fetch_chart_history; FyersHistorySource supplies the
 * Fyers side: session generation, instrument, resolution, anchor minute and the candles of one
 * chunk. For a chunk, the query is built, the REST client awaited and the reply checked row by row
 * before a candle is handed on. Cache and clock are part of the shared state, so requests over the
 * same state use the same ones.
 */
#include "fyers-backend/src/history/history.h"

#include "broker-core/src/market/candle_history.h"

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

std::int64_t session_anchor_minute(std::string_view exchange) {
  return exchange == "MCX" || exchange == "CDS" || exchange == "BCD"
             ? market::kCommodityAnchorMinute
             : market::kEquityAnchorMinute;
}

}  // namespace

std::string fyers_chart_date_error() {
  return std::string(market::kChartDateText);
}

// The divisors are tried from large to small, so the first hit needs the fewest fetched candles
// per grouped one: 120 gives 60, while 10 fails 60, 30 and 15 and gives 5. Daily has to be tested
// first, since 1440 is also a multiple of 60 and would otherwise be fetched hourly.
std::optional<std::uint32_t> fyers_fetch_resolution(std::uint32_t interval) {
  if (!market::is_supported_chart_interval(interval)) return std::nullopt;
  if (interval == market::kDailyInterval) return interval;
  for (std::uint32_t resolution : {60u, 30u, 15u, 5u}) {
    if (interval % resolution == 0) return resolution;
  }
  // One minute divides every interval, so a supported interval always gets a resolution.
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
    // rows points into reply and copies nothing, so it is valid only while the caller's JSON
    // lives.
    if (auto it = reply.find("candles"); it != reply.end() && it->is_array()) rows = &*it;
  }
  if (rows == nullptr) return fail(kCandlesMissingText);
  std::vector<FyersCandle> candles;
  candles.reserve(rows->size());
  for (const json& row : *rows) {
    // Six values are the minimum; a seventh, the open interest, is optional and picked up below.
    if (!row.is_array() || row.size() < 6) return fail(kIncompleteCandleText);
    std::array<double, 6> v{};
    for (std::size_t k = 0; k < v.size(); ++k) {
      const auto value = market::finite_candle_number(row[k]);
      if (!value) return fail(kInvalidNumberText);
      v[k] = *value;
    }
    const auto [t, open, high, low, close, volume] = v;
    // close and high need no sign test of their own: low is at least 0 and neither open nor close
    // may lie below it. With open 100 and close 105, a high of 104 is refused. One bad row rejects
    // the whole reply, so a gap is never passed off as complete data.
    if (!(t > 0.0) || t > market::kLastCandleSecond || open < 0.0 || low < 0.0 ||
        high < std::max(open, close) || low > std::min(open, close) || volume < 0.0) {
      return fail(kInvalidValuesText);
    }
    FyersCandle c;
    // Fyers sends seconds and the candle keeps milliseconds: 1700000000 becomes 1700000000000.
    c.timestamp = static_cast<std::int64_t>(t * 1000.0);
    c.open = open;
    c.high = high;
    c.low = low;
    c.close = close;
    c.volume = volume;
    // Taken over as the JSON value it is, without the number check the first six values pass.
    if (row.size() > 6) c.oi = row[6];
    candles.push_back(std::move(c));
  }
  market::sort_history_candles(candles);
  return candles;
}

namespace {

// Fyers' session, catalog and history service under broker core's history request.
class FyersHistorySource {
 public:
  static constexpr std::string_view interval_text = kChartIntervalText;
  static constexpr std::string_view session_changed_text = kSessionChangedText;
  static constexpr std::string_view instrument_changed_text = kInstrumentChangedText;

  explicit FyersHistorySource(std::shared_ptr<state::FyersState> state)
      : state_(std::move(state)) {}

  rt::Task<std::expected<std::uint64_t, std::string>> session_generation() {
    auto session = co_await client::fyers_current_session(state_);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return session->session_generation;
  }  // the copy's secrets are wiped here

  // Reads the catalog anew on every call, which is what lets a second lookup notice a changed
  // instrument.
  [[nodiscard]] std::expected<fyers_backend::market::Instrument, std::string> instrument(
      std::uint32_t token) const {
    return state::fyers_catalog_instrument(*state_, token);
  }
  [[nodiscard]] std::optional<std::uint32_t> resolution(std::uint32_t interval) const {
    return fyers_fetch_resolution(interval);
  }
  [[nodiscard]] std::int64_t anchor_minute(
      const fyers_backend::market::Instrument& instrument) const {
    return session_anchor_minute(instrument.exchange);
  }

  // The instrument is read only while the query is built, before the request is awaited. A
  // transport error is passed on unchanged; a reply that arrives can still fail in the parser.
  rt::Task<std::expected<std::vector<FyersCandle>, std::string>> fetch_chunk(
      const fyers_backend::market::Instrument& instrument, std::uint32_t resolution,
      ftime::Date chunk_start, ftime::Date chunk_end) {
    json query = fyers_history_query(instrument.symbol, resolution, ftime::format_date(chunk_start),
                                     ftime::format_date(chunk_end));
    auto reply = co_await client::fyers_send_request(
        std::nullopt, "GET", state_, std::string(kFyersHistoryPath), std::move(query), false);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return fyers_parse_candles(*reply);
  }

  // The method is const but the cache is not: constness of the source does not reach through the
  // shared pointer, so the caller can store entries.
  [[nodiscard]] FyersHistoryCache& cache() const { return state_->history; }
  [[nodiscard]] const foundation::runtime::MonotonicClock& clock() const {
    return *state_->client->limits->clock;
  }

 private:
  // Owning a share keeps the state alive across every suspension; the references given out by
  // cache() and clock() depend on it.
  std::shared_ptr<state::FyersState> state_;
};

}  // namespace

rt::Task<std::expected<std::vector<FyersCandle>, std::string>> fyers_fetch_chart_history(
    std::shared_ptr<state::FyersState> state, std::string start_date, std::string end_date,
    std::uint32_t token, std::uint32_t interval, bool fresh) {
  // Not a coroutine itself: all arguments are moved into broker core's call and its task is
  // returned directly.
  return broker_core::market::fetch_chart_history(FyersHistorySource(std::move(state)), token,
                                                  std::move(start_date), std::move(end_date),
                                                  interval, fresh);
}

}  // namespace fyers_backend::history
