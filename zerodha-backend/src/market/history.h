// zerodha_backend::market::history: OHLC candles of one instrument from Kite's historical-candle
// service, and the 60-second cache in front of it.
//
// `fetch_kite_history` serves the chart OHLC route and the CPR route. A request needs a Kite
// session, an ordered range of at most 366 days, a Kite candle interval (1, 3, 5, 10, 15, 30, 60
// or 1440 minutes) and a token of the stored master. The range is fetched in pages of at most
// 30 calendar days; every candle is validated, only candles whose Indian day lies in their page
// are kept, one per timestamp (the later one wins), and the answer is in ascending time order.
//
// History requests run one at a time (the history lock, held for a whole request, also by the
// CPR route). Answers are cached for 60 s under a key of the session generation, the token, its
// trading symbol, the two date texts and the interval, so a new login never reuses an older
// session's answer. The cache holds at most 127 entries before an insertion and at most 200,000
// candles with the new answer; room is made by evicting the entry inserted earliest.
//
// Thread safety: any number of requests may call in at once; the locks serialise them.
#pragma once

#include "broker-core/src/charts/candle_cache.h"
#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/kite/clock.h"
#include "zerodha-backend/src/lib/router.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::market {

using error::ApiError;

inline constexpr std::size_t kHistoryCacheEntries = 128;
inline constexpr std::size_t kHistoryCandleLimit = 200'000;
inline constexpr std::size_t kHistoryPageLimit = 50'000;
inline constexpr std::int64_t kHistoryPageDays = 30;
inline constexpr std::int64_t kHistoryRangeDays = 366;

struct Candle {
  std::int64_t timestamp = 0;  // candle start, milliseconds since the Unix epoch (UTC)
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  std::optional<double> oi;
  friend bool operator==(const Candle&, const Candle&) = default;
};

// {"timestamp","open","high","low","close","volume","oi"} in that order; oi null when absent.
[[nodiscard]] nlohmann::ordered_json candle_json(const Candle& candle);

// A date in "%Y-%m-%d", or Input "Expected YYYY-MM-DD date".
[[nodiscard]] std::expected<foundation::time::Date, ApiError> parse_chart_date(
    std::string_view text);

// One element of Kite's `candles` array: [time, open, high, low, close, volume] with an optional
// open interest; finite, non-negative numbers and consistent prices. Error: Input "Invalid
// historical candle shape or value".
[[nodiscard]] std::expected<Candle, ApiError> parse_kite_candle(const nlohmann::json& value);

// Kite's name of a candle interval in minutes ("minute", "3minute", ..., "60minute", "day"), or
// Input "Unsupported Kite candle interval".
[[nodiscard]] std::expected<std::string_view, ApiError> kite_interval_name(std::uint32_t minutes);

// The answers kept for 60 s, by key: broker core's candle cache, at most 128 entries before an
// insertion and 200,000 candles with the new answer.
struct HistoryCache : broker_core::charts::CandleCache<Candle> {
  HistoryCache() : CandleCache({.entries = kHistoryCacheEntries, .candles = kHistoryCandleLimit}) {}
};

// The history lock and the cache behind its own lock, one per back end.
struct HistoryState {
  explicit HistoryState(std::shared_ptr<const kite::MonotonicClock> c) : clock(std::move(c)) {}
  // Serialises history requests (the OHLC and CPR routes).
  foundation::runtime::AsyncMutex lock;
  foundation::runtime::AsyncMutex cache_lock;
  HistoryCache cache;  // behind cache_lock
  std::shared_ptr<const kite::MonotonicClock> clock;
};

// Candles of `token` from `first` to `last` (YYYY-MM-DD texts) in `interval` minutes, ascending.
// Errors, in the order tested: Unauthorized (no session; the session changed during the
// request); Input "Expected YYYY-MM-DD date", "History range must be ordered and at most 366
// days", "Unsupported Kite candle interval"; Storage "Chart instrument lookup failed" (the
// lookup job died) or the store's error; Input "Chart instrument absent from master"; the Kite
// client's errors; Input "Invalid historical candle response", "Historical candle page exceeds
// 50000 records", "Invalid historical candle shape or value", "Invalid candle timestamp",
// "Historical response exceeds 200000 records", "Invalid history end date". A failed request
// caches nothing.
[[nodiscard]] foundation::runtime::Task<std::expected<std::vector<Candle>, ApiError>>
fetch_kite_history(app::ZerodhaState state, std::uint32_t token, std::string first,
                   std::string last, std::uint32_t interval, bool fresh);

// GET /api/market/chart/ohlc/:token?start_date&end_date[&interval][&fresh]:
// {"data":[candle, ...],"success":true}.
foundation::runtime::Task<foundation::net::Response> zerodha_chart_ohlc_handler(
    app::ZerodhaState state, foundation::net::Request request);

// The 400 plain-text refusal of a path token that is not an unsigned 32-bit decimal, or the
// token.
[[nodiscard]] std::expected<std::uint32_t, foundation::net::Response> path_token(
    const foundation::net::Request& request);

}  // namespace zerodha_backend::market
