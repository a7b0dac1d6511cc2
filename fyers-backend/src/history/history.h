// fyers_backend::history: candle history of one catalog instrument from Fyers' data API
// (`/history`), in the interval the caller asked for, and the 60-second cache in front of it.
//
// `fyers_fetch_chart_history`, in order, the first failure ending it with its text: the current
// session (its generation kept); the instrument by token (the catalog lookup's text); the start
// date, then the end date, as the whole text "%Y-%m-%d" ("Expected YYYY-MM-DD chart date"); the
// range, ordered and at most 366 days ("Chart range must be ordered and at most 366 days"); the
// interval, one of broker core's supported ones ("Unsupported Fyers chart interval"). Then, under
// the cache's lock, held through every broker call: expired entries dropped, a cached answer
// unless `fresh`, else the range in broker core's chunks (366 days daily, 90 days intraday), each
// a GET of "/history" through the REST client (so in its data bucket) read by
// `fyers_parse_candles`; the session and the instrument looked up again ("Fyers session changed
// during chart request", "Fyers chart instrument changed during history request"); the candles
// sorted and de-duplicated, grouped into the interval when it is not the fetch resolution (from
// 09:00 Indian time on MCX, CDS and BCD, else 09:15), and stored. A failed request stores nothing.
//
// Fetch resolution: 1440 ("D") for 1440, else the largest of 60, 30, 15 and 5 dividing the
// interval, else 1.
//
// The cache key: session generation, token, symbol, expiry ("-" when absent), start and end date
// texts and the interval, joined by ":"; an entry expires 60 s after it was stored (the limits'
// monotonic clock), when the next request runs.
//
// Thread safety: any number of requests may call at once; the cache lock serialises them.
#pragma once

#include "broker-core/src/market/candles.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::state {
struct FyersState;
}

namespace fyers_backend::history {

inline constexpr std::string_view kFyersHistoryPath = "/history";
inline constexpr std::string_view kChartIntervalText = "Unsupported Fyers chart interval";
inline constexpr std::string_view kSessionChangedText =
    "Fyers session changed during chart request";
inline constexpr std::string_view kInstrumentChangedText =
    "Fyers chart instrument changed during history request";
inline constexpr std::string_view kCandlesMissingText = "Fyers candles missing";
inline constexpr std::string_view kIncompleteCandleText = "Incomplete Fyers candle";
inline constexpr std::string_view kInvalidNumberText = "Invalid Fyers candle number";
inline constexpr std::string_view kInvalidValuesText = "Invalid Fyers candle values";

using FyersCandle = broker_core::market::HistoryCandle;
using FyersHistoryCache = broker_core::market::HistoryCandleCache;

// The error "Expected YYYY-MM-DD chart date".
[[nodiscard]] std::string fyers_chart_date_error();

// The fetch resolution of a supported interval; none for an unsupported one.
[[nodiscard]] std::optional<std::uint32_t> fyers_fetch_resolution(std::uint32_t interval);

// The query of one chunk's request.
[[nodiscard]] nlohmann::json fyers_history_query(std::string_view symbol, std::uint32_t resolution,
                                                 std::string_view range_from,
                                                 std::string_view range_to);

// The candle rows of one reply ({"candles": [[t, o, h, l, c, v(, oi)], ...]}), ascending, one per
// timestamp (the first kept); the first failing candle ends it with its text.
[[nodiscard]] std::expected<std::vector<FyersCandle>, std::string> fyers_parse_candles(
    const nlohmann::json& reply);

[[nodiscard]] foundation::runtime::Task<std::expected<std::vector<FyersCandle>, std::string>>
fyers_fetch_chart_history(std::shared_ptr<state::FyersState> state, std::string start_date,
                          std::string end_date, std::uint32_t token, std::uint32_t interval,
                          bool fresh);

}  // namespace fyers_backend::history
