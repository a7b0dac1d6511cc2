// dhan_backend::history: candle history of one catalog instrument from Dhan's chart API, in the
// interval the caller asked for, and the 60-second cache in front of it.
//
// `dhan_fetch_chart_history`, in order, the first failure ending it with its text: the current
// session (its generation kept, the token copy wiped at once); the instrument by feed token ("Dhan
// instrument is absent from the current catalog"); the start date, then the end date, as the whole
// text "%Y-%m-%d" ("Expected YYYY-MM-DD chart date"); the range, ordered and at most 366 days
// ("Chart range must be ordered and at most 366 days"); the interval, one of 1, 2, 3, 5, 10, 15,
// 25, 30, 60, 120, 240 and 1440 minutes ("Unsupported Dhan chart interval"). Then, under the
// cache's lock, held through every broker call: expired entries dropped, a cached answer unless
// `refresh`, else the range in chunks (366 days daily, 90 days intraday), each POSTed as a read to
// "/charts/historical" or "/charts/intraday" through the REST sender and read by
// `dhan_parse_candles`; the session and the instrument looked up again ("Dhan session changed
// during chart request", "Dhan chart instrument changed during history request"); the candles of
// every chunk sorted and de-duplicated, merged into the requested interval when Dhan has no such
// interval (the broker interval: the first of 60, 25, 15 and 5 that divides it, else 1), and
// stored. A failed request stores nothing; the sender's, session's and catalog's texts come back
// unchanged.
//
// The cache key: session generation, feed token, symbol, expiry ("-" when absent), start and end
// date texts and the interval, joined by ":"; an entry expires 60 s after it was stored (the
// client's monotonic clock), when the next request runs.
//
// Thread safety: any number of requests may call at once; the cache lock serialises them. No other
// lock of the back end is held while it waits.
#pragma once

#include "broker-core/src/market/candles.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dhan_backend::lib {
struct DhanState;
}

namespace dhan_backend::history {

inline constexpr std::string_view kChartIntervalText = "Unsupported Dhan chart interval";
inline constexpr std::string_view kSessionChangedText = "Dhan session changed during chart request";
inline constexpr std::string_view kInstrumentChangedText =
    "Dhan chart instrument changed during history request";
inline constexpr std::string_view kTimestampsMissingText = "Dhan history timestamps missing";
inline constexpr std::string_view kInconsistentLengthsText =
    "Dhan candle arrays have inconsistent lengths";
inline constexpr std::string_view kInvalidValueText = "Invalid Dhan candle value";
inline constexpr std::string_view kInvalidTimestampText = "Invalid Dhan candle timestamp";
inline constexpr std::string_view kInvalidOhlcText = "Invalid Dhan candle OHLC values";

using broker_core::market::kChartDateText;
using broker_core::market::kChartRangeText;
using broker_core::market::kDailyInterval;
using broker_core::market::kLastCandleSecond;

using DhanCandle = broker_core::market::HistoryCandle;
// The answers and the lock of their requests, one per back end.
using DhanHistoryCache = broker_core::market::HistoryCandleCache;

// The error of a date text that is not one whole "%Y-%m-%d" date, or none.
[[nodiscard]] std::optional<std::string> dhan_chart_date_error(std::string_view text);

// Dhan's interval for a supported requested interval: 1440 for the daily request, else the
// intraday interval in minutes; none for an unsupported one.
[[nodiscard]] std::optional<std::uint32_t> dhan_broker_interval(std::uint32_t minutes);

// The body of one chunk's request (daily for the broker interval 1440).
[[nodiscard]] nlohmann::json dhan_chart_request_body(const catalog::Instrument& instrument,
                                                     std::uint32_t broker_interval,
                                                     std::string_view chunk_start,
                                                     std::string_view day_after_chunk_end);

// One reply of parallel arrays to candles, ascending, one per timestamp (the first kept); the
// first failing value ends it with its text.
[[nodiscard]] std::expected<std::vector<DhanCandle>, std::string> dhan_parse_candles(
    const nlohmann::json& reply);

[[nodiscard]] foundation::runtime::Task<std::expected<std::vector<DhanCandle>, std::string>>
dhan_fetch_chart_history(std::shared_ptr<const lib::DhanState> state, std::string start_date,
                         std::string end_date, std::uint32_t token, std::uint32_t interval,
                         bool refresh);

}  // namespace dhan_backend::history
