#include "dhan-backend/src/history/history.h"

#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/lib/state.h"
#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace dhan_backend::history {

namespace rt = foundation::runtime;
namespace ftime = foundation::time;
using nlohmann::json;

namespace {

constexpr std::int64_t kDailyChunkDays = 365;
constexpr std::int64_t kIntradayChunkDays = 89;
constexpr std::int64_t kRangeDays = 366;
constexpr std::int64_t kDayMillis = 86'400'000;
constexpr std::int64_t kIstOffsetMillis = 19'800'000;
// 09:15 Indian time is 03:45 UTC.
constexpr std::int64_t kSessionOpenUtcMillis = 13'500'000;

constexpr std::array<std::uint32_t, 12> kSupported{1, 2, 3, 5, 10, 15, 25, 30, 60, 120, 240, 1440};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A finite JSON number (text is not one), or none. Read by type: this runs for every value of a
// reply.
std::optional<double> finite_number(const json& v) {
  double d = 0.0;
  switch (v.type()) {
    case json::value_t::number_float:
      d = *v.get_ptr<const json::number_float_t*>();
      break;
    case json::value_t::number_integer:
      d = static_cast<double>(*v.get_ptr<const json::number_integer_t*>());
      break;
    case json::value_t::number_unsigned:
      d = static_cast<double>(*v.get_ptr<const json::number_unsigned_t*>());
      break;
    default:
      return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

const json* array_member(const json& reply, std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return nullptr;
  return &*it;
}

std::string expiry_key(const std::optional<std::string>& expiry) {
  return expiry ? *expiry : std::string("-");
}

}  // namespace

json dhan_candle_json(const DhanCandle& c) {
  json out = json::object();
  out["close"] = c.close;
  out["high"] = c.high;
  out["low"] = c.low;
  out["oi"] = c.oi;
  out["open"] = c.open;
  out["timestamp"] = c.timestamp;
  out["volume"] = foundation::json::finite_or_null(c.volume);
  return out;
}

json dhan_candles_json(std::span<const DhanCandle> candles) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(candles.size());
  for (const auto& c : candles) out.push_back(dhan_candle_json(c));
  return out;
}

std::optional<std::string> dhan_chart_date_error(std::string_view text) {
  if (ftime::parse_date(text)) return std::nullopt;
  return std::string(kChartDateText);
}

std::optional<std::uint32_t> dhan_broker_interval(std::uint32_t minutes) {
  if (std::find(kSupported.begin(), kSupported.end(), minutes) == kSupported.end()) {
    return std::nullopt;
  }
  if (minutes == kDailyInterval) return kDailyInterval;
  for (std::uint32_t broker : {60u, 25u, 15u, 5u}) {
    if (minutes % broker == 0) return broker;
  }
  return 1;
}

json dhan_chart_request_body(const catalog::Instrument& instrument, std::uint32_t broker_interval,
                             std::string_view chunk_start, std::string_view day_after_chunk_end) {
  const bool daily = broker_interval == kDailyInterval;
  json body = json::object();
  body["securityId"] = std::to_string(instrument.security);
  body["exchangeSegment"] = instrument.segment;
  body["instrument"] = instrument.kind;
  if (daily) {
    body["expiryCode"] = 0;
  } else {
    body["interval"] = std::to_string(broker_interval);
  }
  body["oi"] = instrument.option == "CE" || instrument.option == "PE";
  const std::string_view time = daily ? "" : " 00:00:00";
  body["fromDate"] = std::string(chunk_start) + std::string(time);
  body["toDate"] = std::string(day_after_chunk_end) + std::string(time);
  return body;
}

void dhan_sort_candles(std::vector<DhanCandle>& candles) {
  // Dhan's replies come in ascending order: then there is nothing to move.
  const auto later = [](const DhanCandle& a, const DhanCandle& b) {
    return a.timestamp >= b.timestamp;
  };
  if (std::adjacent_find(candles.begin(), candles.end(), later) == candles.end()) return;
  std::stable_sort(candles.begin(), candles.end(), [](const DhanCandle& a, const DhanCandle& b) {
    return a.timestamp < b.timestamp;
  });
  auto last = std::unique(
      candles.begin(), candles.end(),
      [](const DhanCandle& a, const DhanCandle& b) { return a.timestamp == b.timestamp; });
  candles.erase(last, candles.end());
}

std::expected<std::vector<DhanCandle>, std::string> dhan_parse_candles(const json& reply) {
  using Out = std::expected<std::vector<DhanCandle>, std::string>;
  const auto fail = [](std::string_view text) { return Out(std::unexpect, std::string(text)); };
  const json* times = reply.is_object() ? array_member(reply, "timestamp") : nullptr;
  if (times == nullptr) return fail(kTimestampsMissingText);
  const std::size_t n = times->size();
  std::array<const json*, 5> columns{};
  constexpr std::array<std::string_view, 5> kNames{"open", "high", "low", "close", "volume"};
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    columns[k] = array_member(reply, kNames[k]);
    if (columns[k] == nullptr || columns[k]->size() != n) return fail(kInconsistentLengthsText);
  }
  const json* oi = array_member(reply, "open_interest");

  std::vector<DhanCandle> candles;
  candles.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto seconds = finite_number((*times)[i]);
    if (!seconds) return fail(kInvalidValueText);
    if (*seconds <= 0.0 || *seconds > kLastCandleSecond) return fail(kInvalidTimestampText);
    std::array<double, 5> v{};
    for (std::size_t k = 0; k < v.size(); ++k) {
      const auto value = finite_number((*columns[k])[i]);
      if (!value) return fail(kInvalidValueText);
      v[k] = *value;
    }
    const auto [open, high, low, close, volume] = v;
    if (!(low <= high) || open < 0.0 || low < 0.0 || std::max(open, close) > high ||
        low > std::min(open, close) || volume < 0.0) {
      return fail(kInvalidOhlcText);
    }
    DhanCandle c;
    c.timestamp = static_cast<std::int64_t>(*seconds * 1000.0);
    c.open = open;
    c.high = high;
    c.low = low;
    c.close = close;
    c.volume = volume;
    if (oi != nullptr && i < oi->size()) c.oi = (*oi)[i];
    candles.push_back(std::move(c));
  }
  dhan_sort_candles(candles);
  return candles;
}

std::vector<DhanCandle> dhan_aggregate_candles(std::vector<DhanCandle> candles,
                                               std::uint32_t minutes) {
  if (minutes == 1 || minutes == kDailyInterval || candles.empty()) return candles;
  const std::int64_t width = std::int64_t{minutes} * 60'000;
  // Merged in place: the bucket being built is candles[kept], always at or before the candle read.
  std::size_t kept = 0;
  std::int64_t current = 0;
  for (std::size_t i = 0; i < candles.size(); ++i) {
    DhanCandle& c = candles[i];
    const std::int64_t anchor =
        floor_div(c.timestamp + kIstOffsetMillis, kDayMillis) * kDayMillis + kSessionOpenUtcMillis;
    const std::int64_t bucket = anchor + width * floor_div(c.timestamp - anchor, width);
    if (i == 0 || bucket != current) {
      current = bucket;
      if (i != 0) ++kept;
      if (kept != i) candles[kept] = std::move(c);
      candles[kept].timestamp = bucket;
      continue;
    }
    DhanCandle& merged = candles[kept];
    merged.high = std::max(merged.high, c.high);
    merged.low = std::min(merged.low, c.low);
    merged.close = c.close;
    merged.oi = std::move(c.oi);
    merged.volume += c.volume;
  }
  candles.resize(kept + 1);
  return candles;
}

rt::Task<std::expected<std::vector<DhanCandle>, std::string>> dhan_fetch_chart_history(
    std::shared_ptr<const lib::DhanState> state, std::string start_date, std::string end_date,
    std::uint32_t token, std::uint32_t interval, bool refresh) {
  using Out = std::expected<std::vector<DhanCandle>, std::string>;
  const auto fail = [](std::string_view text) { return Out(std::unexpect, std::string(text)); };
  std::uint64_t generation = 0;
  {
    auto session = co_await client::dhan_current_session(state->client);
    if (!session) co_return Out(std::unexpect, std::move(session.error()));
    generation = session->session_generation;
  }  // the copy's token is wiped here
  auto instrument = lib::dhan_catalog_instrument(*state, token);
  if (!instrument) co_return Out(std::unexpect, std::move(instrument.error()));
  const auto from = ftime::parse_date(start_date);
  if (!from) co_return fail(kChartDateText);
  const auto to = ftime::parse_date(end_date);
  if (!to) co_return fail(kChartDateText);
  const std::int64_t span = ftime::days_between(*from, *to);
  if (span < 0 || span > kRangeDays) co_return fail(kChartRangeText);
  const auto broker_interval = dhan_broker_interval(interval);
  if (!broker_interval) co_return fail(kChartIntervalText);

  std::string key = std::to_string(generation) + ":" + std::to_string(token) + ":" +
                    instrument->symbol + ":" + expiry_key(instrument->expiry) + ":" + start_date +
                    ":" + end_date + ":" + std::to_string(interval);
  DhanHistoryCache& cache = state->history;
  const auto& monotonic = *state->client->limits.clock;
  auto guard = co_await cache.lock.lock();
  cache.entries.expire(monotonic.now());
  if (!refresh) {
    if (const auto* hit = cache.entries.find(key)) co_return hit->candles;
  }

  const bool daily = *broker_interval == kDailyInterval;
  const std::string path = daily ? "/charts/historical" : "/charts/intraday";
  const std::int64_t chunk_days = daily ? kDailyChunkDays : kIntradayChunkDays;
  std::vector<DhanCandle> candles;
  for (ftime::Date chunk_start = *from; chunk_start <= *to;) {
    ftime::Date chunk_end = ftime::add_days(chunk_start, chunk_days);
    if (*to < chunk_end) chunk_end = *to;
    json body =
        dhan_chart_request_body(*instrument, *broker_interval, ftime::format_date(chunk_start),
                                ftime::format_date(ftime::add_days(chunk_end, 1)));
    client::DhanRequest request(std::nullopt, client::DhanMethod::Post, state->client, path,
                                std::move(body), std::nullopt, false);
    auto reply = co_await client::dhan_send_request(std::move(request));
    if (!reply) co_return Out(std::unexpect, std::move(reply.error()));
    auto parsed = dhan_parse_candles(*reply);
    if (!parsed) co_return Out(std::unexpect, std::move(parsed.error()));
    if (candles.empty()) {
      candles = std::move(*parsed);
    } else {
      candles.insert(candles.end(), std::make_move_iterator(parsed->begin()),
                     std::make_move_iterator(parsed->end()));
    }
    chunk_start = ftime::add_days(chunk_end, 1);
  }

  {
    auto session = co_await client::dhan_current_session(state->client);
    if (!session) co_return Out(std::unexpect, std::move(session.error()));
    if (session->session_generation != generation) co_return fail(kSessionChangedText);
  }
  auto again = lib::dhan_catalog_instrument(*state, token);
  if (!again) co_return Out(std::unexpect, std::move(again.error()));
  if (again->symbol != instrument->symbol || again->expiry != instrument->expiry) {
    co_return fail(kInstrumentChangedText);
  }

  dhan_sort_candles(candles);
  if (*broker_interval != interval) candles = dhan_aggregate_candles(std::move(candles), interval);
  cache.entries.insert(std::move(key), candles, monotonic.now());
  co_return candles;
}

}  // namespace dhan_backend::history
