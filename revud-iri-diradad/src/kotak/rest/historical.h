// revud_iri_diradad::kotak historical: Kotak's historical candles of one instrument over a range
// of days at one interval, for the chart and CPR routes.
//
// `kotak_fetch_historical_candles` sends one market-data GET to the session's base URL (trailing
// "/" removed) + "/market-data/1.0/historical/details" with the form-encoded query `neosymbol`,
// `fromdate`, `todate` (YYYY-MM-DD) and `interval`, in this order. The reply passes Kotak's
// status and envelope rules (kotak_get_json) first, then must carry `status` "success" (ASCII
// case ignored) and a list `data.candles` of rows. A row is [time, open, high, low, close,
// volume] with an optional seventh value that nothing uses. The time is read as RFC 3339, else
// as "%Y-%m-%dT%H:%M:%S%.f%z" (the offset as +hhmm or +hh:mm). One row that does not read fails
// the whole request; nothing partial is returned. The candles come back sorted by time (stable),
// the first of each run of equal times kept. Nothing is retried or cached.
//
// Errors (KotakError): Auth "Kotak session has no market-data base URL" before login; Kotak
// "invalid historical data URL: " + cause; Kotak with `fault.message`, else "historical candle
// request failed", when `status` is not success; Kotak "invalid historical candles: " + the
// reader's message; Kotak "invalid candle timestamp: " + the time reader's reason; and every
// error of kotak_get_json unchanged.
//
// Thread safety: the readers are pure; any number of fetches may run at once.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "foundation/src/time/time.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/kotak/rest.h"
#include "revud-iri-diradad/src/market/feed/protocol.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

namespace revud_iri_diradad::kotak {

using market::feed::protocol::KotakCandle;

inline constexpr std::string_view kHistoricalPath = "/market-data/1.0/historical/details";

// One row of Kotak's `candles` list, as given.
struct HistoricalRow {
  std::string time;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  // A seventh value was present and not null; nothing reads it.
  bool has_extra = false;
};

// The rows of a `candles` value in the order given. The value must be a list whose every element
// is a list of six or seven values: a text, then five numbers (integers or fractions; a number
// written as a text is refused), then anything. Error: the reader's message, e.g. "invalid type:
// null, expected a sequence" or "invalid length 5, expected tuple struct HistoricalRow with 7
// elements".
[[nodiscard]] std::expected<std::vector<HistoricalRow>, std::string> kotak_read_historical_rows(
    const nlohmann::json& candles);

// The candle of one row: its time in milliseconds since the Unix epoch (the offset applied,
// sub-millisecond digits dropped) and the five numbers unchanged. Error (Kotak): "invalid candle
// timestamp: " + the reason the second form gave.
[[nodiscard]] std::expected<KotakCandle, KotakError> kotak_candle_from_row(
    const HistoricalRow& row);

// The request above; `symbol` is "<segment>|<name or token>", `interval` Kotak's code ("5min",
// "D", ...), both sent as given.
[[nodiscard]] foundation::runtime::Task<std::expected<std::vector<KotakCandle>, KotakError>>
kotak_fetch_historical_candles(KotakRestClient client, std::string symbol,
                               foundation::time::Date from, foundation::time::Date to,
                               std::string interval);

}  // namespace revud_iri_diradad::kotak
