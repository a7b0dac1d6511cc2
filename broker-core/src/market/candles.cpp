/*
 * Prepares the steps of a chart-history request that need no broker: checking the date range,
 * cutting it into chunks, ordering and grouping the candles, and building the cache key.
 * fetch_chart_history runs them in that order around its broker calls, except that the key is
 * built before the chunks. Grouping relies on ascending candles, so sorting has to come first. The
 * functions share no state; the rest turn candles into JSON or read numbers out of it.
 */
#include "broker-core/src/market/candles.h"

#include "broker-core/src/market/cpr.h"
#include "foundation/src/json/json.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace broker_core::market {

namespace ftime = foundation::time;
using nlohmann::json;

namespace {

// Days added to a chunk's first date, both ends included: a daily chunk covers up to 366 dates, an
// intraday one up to 90.
constexpr std::int64_t kDailyChunkDays = 365;
constexpr std::int64_t kIntradayChunkDays = 89;
constexpr std::int64_t kRangeDays = 366;
constexpr std::int64_t kDayMillis = 86'400'000;
// 5 h 30 min, the offset of Indian time from UTC.
constexpr std::int64_t kIstOffsetMillis = 19'800'000;

// Rounds down where plain division rounds towards zero: -15 / 60 gives 0, this gives -1. Candles
// before the anchor need that to land in the bucket before it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

json history_candle_json(const HistoryCandle& c) {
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

json history_candles_json(std::span<const HistoryCandle> candles) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(candles.size());
  for (const auto& c : candles) out.push_back(history_candle_json(c));
  return out;
}

bool is_supported_chart_interval(std::uint32_t minutes) {
  constexpr std::array<std::uint32_t, 12> kSupported{1,  2,  3,  5,   10,  15,
                                                     25, 30, 60, 120, 240, kDailyInterval};
  return std::find(kSupported.begin(), kSupported.end(), minutes) != kSupported.end();
}

// Takes JSON numbers only; a numeric string, a boolean or null gives nothing. Integers beyond 2^53
// may lose precision as a double.
std::optional<double> finite_candle_number(const json& v) {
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

void sort_history_candles(std::vector<HistoryCandle>& candles) {
  // Brokers answer in ascending order: then there is nothing to move.
  const auto later = [](const HistoryCandle& a, const HistoryCandle& b) {
    // Equality counts as out of order, so duplicates also reach the sort and removal below.
    return a.timestamp >= b.timestamp;
  };
  if (std::adjacent_find(candles.begin(), candles.end(), later) == candles.end()) return;
  // Stability matters: of candles sharing a timestamp, the one received first stays in front and
  // is the one std::unique keeps.
  std::stable_sort(
      candles.begin(), candles.end(),
      [](const HistoryCandle& a, const HistoryCandle& b) { return a.timestamp < b.timestamp; });
  auto last = std::unique(
      candles.begin(), candles.end(),
      [](const HistoryCandle& a, const HistoryCandle& b) { return a.timestamp == b.timestamp; });
  candles.erase(last, candles.end());
}

std::vector<HistoryCandle> aggregate_history_candles(std::vector<HistoryCandle> candles,
                                                     std::uint32_t minutes,
                                                     std::int64_t anchor_minute) {
  // The empty case must leave here, since the final resize would otherwise create a candle.
  // `minutes` must not be 0, as the width is a divisor.
  if (minutes == 1 || minutes == kDailyInterval || candles.empty()) return candles;
  const std::int64_t width = std::int64_t{minutes} * 60'000;
  const std::int64_t anchor_offset = anchor_minute * 60'000 - kIstOffsetMillis;
  // Merged in place: the bucket being built is candles[kept], always at or before the candle read.
  std::size_t kept = 0;
  std::int64_t current = 0;
  for (std::size_t i = 0; i < candles.size(); ++i) {
    HistoryCandle& c = candles[i];
    // The anchor is `anchor_minute` past Indian midnight of the candle's own day, as a UTC
    // instant. With anchor 555 (09:15) and 60 minutes, a 10:20 candle falls in the 10:15 bucket
    // and a 09:00 candle in the 08:15 one.
    const std::int64_t anchor =
        floor_div(c.timestamp + kIstOffsetMillis, kDayMillis) * kDayMillis + anchor_offset;
    const std::int64_t bucket = anchor + width * floor_div(c.timestamp - anchor, width);
    // The test of `i` is needed because 0, the initial `current`, can be a real bucket start.
    if (i == 0 || bucket != current) {
      current = bucket;
      if (i != 0) ++kept;
      // Skips moving a candle onto itself, which could lose its contents.
      if (kept != i) candles[kept] = std::move(c);
      candles[kept].timestamp = bucket;
      continue;
    }
    HistoryCandle& merged = candles[kept];
    merged.high = std::max(merged.high, c.high);
    merged.low = std::min(merged.low, c.low);
    merged.close = c.close;
    // Open interest is a level, so the latest value replaces the earlier one, while volume adds
    // up. The open stays that of the bucket's first candle.
    merged.oi = std::move(c.oi);
    merged.volume += c.volume;
  }
  candles.resize(kept + 1);
  return candles;
}

std::expected<std::pair<ftime::Date, ftime::Date>, std::string> chart_history_range(
    std::string_view start_date, std::string_view end_date) {
  const auto from = ftime::parse_date(start_date);
  if (!from) return std::unexpected(std::string(kChartDateText));
  const auto to = ftime::parse_date(end_date);
  if (!to) return std::unexpected(std::string(kChartDateText));
  const std::int64_t span = ftime::days_between(*from, *to);
  // A single day (span 0) passes, as does a span of 366; 367 is refused.
  if (span < 0 || span > kRangeDays) return std::unexpected(std::string(kChartRangeText));
  return std::pair{*from, *to};
}

std::vector<std::pair<ftime::Date, ftime::Date>> chart_history_chunks(ftime::Date from,
                                                                      ftime::Date to, bool daily) {
  const std::int64_t chunk_days = daily ? kDailyChunkDays : kIntradayChunkDays;
  std::vector<std::pair<ftime::Date, ftime::Date>> chunks;
  for (ftime::Date start = from; start <= to;) {
    ftime::Date end = ftime::add_days(start, chunk_days);
    if (to < end) end = to;
    chunks.emplace_back(start, end);
    // Ends are inclusive, so the next chunk starts a day later and no date is fetched twice:
    // intraday 1 January to 30 April 2023 gives 1 January to 31 March, then 1 to 30 April.
    start = ftime::add_days(end, 1);
  }
  return chunks;
}

// The generation keeps answers of an earlier session from matching. Dates enter as the caller's
// text, for example "7:42:ABC:-:2024-01-01:2024-01-31:5" without an expiry.
std::string history_cache_key(std::uint64_t generation, std::uint32_t token,
                              std::string_view symbol, const std::optional<std::string>& expiry,
                              std::string_view start_date, std::string_view end_date,
                              std::uint32_t interval) {
  std::string key = std::to_string(generation) + ":" + std::to_string(token) + ":";
  key += symbol;
  key += ":";
  key += expiry ? std::string_view(*expiry) : std::string_view("-");
  key += ":";
  key += start_date;
  key += ":";
  key += end_date;
  key += ":" + std::to_string(interval);
  return key;
}

// Expects ascending candles, as the last one is taken for the latest; no candles gives JSON null.
json last_candle_cpr_json(std::span<const HistoryCandle> candles) {
  if (candles.empty()) return nullptr;
  const HistoryCandle& last = candles.back();
  return cpr_levels_json(cpr_levels(last.high, last.low, last.close));
}

}  // namespace broker_core::market
