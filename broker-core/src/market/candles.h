// broker_core::market candles: the candle rows a back end's chart history answers with, and what
// every back end does with them once the broker has sent them: the one order and de-duplication,
// the grouping into the asked interval from the session's opening minute, the checked date range
// and its chunks, the 60 s cache with the lock of the history requests, and the CPR of the last
// daily candle.
//
// Thread safety: pure functions; `HistoryCandleCache` is used under its own lock.
#pragma once

#include "broker-core/src/charts/candle_cache.h"
#include "foundation/src/runtime/sync.h"
#include "foundation/src/time/time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace broker_core::market {

inline constexpr std::string_view kChartDateText = "Expected YYYY-MM-DD chart date";
inline constexpr std::string_view kChartRangeText =
    "Chart range must be ordered and at most 366 days";

inline constexpr std::uint32_t kDailyInterval = 1440;
// The first minute of the Indian day of the equity and derivative sessions (09:15) and of the
// commodity and currency sessions (09:00): where interval buckets are counted from.
inline constexpr std::int64_t kEquityAnchorMinute = 555;
inline constexpr std::int64_t kCommodityAnchorMinute = 540;
// The start of the year 3000, in seconds: the last candle time a reply may carry.
inline constexpr double kLastCandleSecond = 32'503'680'000.0;

struct HistoryCandle {
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch (UTC)
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  nlohmann::json oi;  // as the broker sent it; null when the reply had none
  friend bool operator==(const HistoryCandle&, const HistoryCandle&) = default;
};

// {"close", "high", "low", "oi", "open", "timestamp", "volume"}; a volume that is not finite as
// null.
[[nodiscard]] nlohmann::json history_candle_json(const HistoryCandle& candle);
[[nodiscard]] nlohmann::json history_candles_json(std::span<const HistoryCandle> candles);

// 1, 2, 3, 5, 10, 15, 25, 30, 60, 120, 240 or 1440 minutes: the intervals a chart may ask for.
[[nodiscard]] bool is_supported_chart_interval(std::uint32_t minutes);

// A candle value: a JSON number (a text is none) with a finite value, or none. Read by type: this
// runs for every value of a reply.
[[nodiscard]] std::optional<double> finite_candle_number(const nlohmann::json& value);

// Sorts by timestamp (stable) and keeps the first candle of each timestamp, so of a repeated
// candle the one the broker sent first wins.
void sort_history_candles(std::vector<HistoryCandle>& candles);

// Ascending candles merged into `minutes`-minute buckets counted from `anchor_minute` of each
// candle's Indian day (a candle before it falls into a bucket before it): the first candle of a
// bucket gives its open, the highest high, the lowest low, the last close and oi, the summed
// volume. 1 and 1440 come back unchanged.
[[nodiscard]] std::vector<HistoryCandle> aggregate_history_candles(
    std::vector<HistoryCandle> candles, std::uint32_t minutes,
    std::int64_t anchor_minute = kEquityAnchorMinute);

// The start and end date of a chart request: each one whole "%Y-%m-%d" date (kChartDateText),
// the end not before the start and at most 366 days after it (kChartRangeText).
[[nodiscard]] std::expected<std::pair<foundation::time::Date, foundation::time::Date>, std::string>
chart_history_range(std::string_view start_date, std::string_view end_date);

// The chunks of a range, both ends included: at most 366 days each for daily candles, 90 for
// intraday ones.
[[nodiscard]] std::vector<std::pair<foundation::time::Date, foundation::time::Date>>
chart_history_chunks(foundation::time::Date from, foundation::time::Date to, bool daily);

// The cache key of a history request: session generation, token, symbol, expiry ("-" when
// absent), start and end date texts and interval, joined by ":", so that a new sign-in or a
// changed record never reuses an answer.
[[nodiscard]] std::string history_cache_key(std::uint64_t generation, std::uint32_t token,
                                            std::string_view symbol,
                                            const std::optional<std::string>& expiry,
                                            std::string_view start_date, std::string_view end_date,
                                            std::uint32_t interval);

// The answers of a back end's history requests and the lock that runs them one at a time.
struct HistoryCandleCache {
  foundation::runtime::AsyncMutex lock;
  charts::CandleCache<HistoryCandle> entries;  // behind `lock`
};

// The CPR levels' JSON (cpr.h) of the last candle, or null without one.
[[nodiscard]] nlohmann::json last_candle_cpr_json(std::span<const HistoryCandle> candles);

}  // namespace broker_core::market
