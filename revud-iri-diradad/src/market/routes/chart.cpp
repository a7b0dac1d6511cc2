/*
 * Serves the chart screens with a fixed list of index instruments, the recorded ticks of one day,
 * and candles fetched from Kotak. The ticks handler turns a day and a token into a storage range
 * and a name, then maps the points through kotak_tick_row and kotak_tick_row_json. The candle
 * handler settles interval, dates and range first and the symbol last, so nothing is fetched for a
 * request that one of these checks turns down. Helpers fail in two forms: a KotakError, which the
 * handler converts, or a finished response, which it passes on.
 */
#include "revud-iri-diradad/src/market/routes/chart.h"

#include "foundation/src/json/json.h"
#include "revud-iri-diradad/src/kotak/rest/historical.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/market/routes/router.h"

#include <nlohmann/json.hpp>

#include <array>

namespace revud_iri_diradad::market::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace ftime = foundation::time;

namespace {

struct ChartInstrument {
  std::int32_t id;
  std::string_view underlying;
};

constexpr std::array<ChartInstrument, 8> kChartInstruments = {{{26000, "NIFTY"},
                                                               {26065, "SENSEX"},
                                                               {26001, "BANKNIFTY"},
                                                               {26118, "BANKEX"},
                                                               {26002, "INDIA VIX"},
                                                               {26121, "MIDCPNIFTY"},
                                                               {26034, "FINNIFTY"},
                                                               {26054, "NIFTY NEXT 50"}}};

// The third number is an exclusive limit on the days between start and end: with 30, a start 29
// days before the end passes and one 30 days before it is refused.
constexpr std::array<KotakCandleInterval, 9> kIntervals = {{{1, "1min", 30},
                                                            {3, "3min", 30},
                                                            {5, "5min", 30},
                                                            {10, "10min", 60},
                                                            {15, "15min", 60},
                                                            {30, "30min", 90},
                                                            {60, "60min", 90},
                                                            {1440, "D", 180},
                                                            {10080, "W", 180}}};

constexpr std::string_view kNoInstrument =
    "No unambiguous Kotak instrument found for historical candles";

// What the chart screen shows as it is: HTTP 200 with `success` false.
net::Response screen_refusal(std::string text) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(text);
  body["success"] = false;
  return net::Response::json(200, body);
}

// The storage range takes std::chrono dates, while the rest of these routes use the foundation's
// own date type.
std::chrono::year_month_day to_ymd(ftime::Date d) {
  return std::chrono::year_month_day(std::chrono::year(d.year), std::chrono::month(d.month),
                                     std::chrono::day(d.day));
}

bool ascii_digits(std::string_view text) {
  // Without this test the loop would find nothing wrong with an empty text and accept it.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The symbol Kotak is asked for ("nse_fo|43215"), or the reply that ends the request.
std::expected<std::string, net::Response> candle_symbol(const lib::KotakAppState& state,
                                                        std::string_view token,
                                                        const OhlcQuery& query) {
  // With spot the underlying wins over the path token, and the token may then be a text that names
  // an index, so the digits test comes after this branch.
  if (query.spot) {
    const auto key = registry::kotak_index_feed_key(query.underlying ? *query.underlying : token);
    if (!key) return std::unexpected(screen_refusal(std::string(kNoInstrument)));
    return std::string(key->first) + "|" + std::string(key->second);
  }
  if (!ascii_digits(token)) return std::unexpected(screen_refusal(std::string(kNoInstrument)));
  // A named underlying fixes the segment by itself, so this path does not consult the registry and
  // works before one is loaded; the token is taken as given.
  if (query.underlying) {
    const auto segment = registry::kotak_index_fo_segment(*query.underlying);
    if (!segment) return std::unexpected(screen_refusal(std::string(kNoInstrument)));
    return std::string(*segment) + "|" + std::string(token);
  }
  const auto reg = state.market->kotak_registry_snapshot();
  if (!reg) return std::unexpected(error::kotak_error_response(KotakError::not_found()));
  // The search remembers its place between calls: the first call gives one segment and the second
  // goes on from there, so both must use this same object and registry.
  KotakTokenSegmentSearch search;
  const auto found = kotak_next_token_segment(search, *reg, token);
  // A token two segments know could be either instrument: asking for one would chart a guess.
  if (!found || kotak_next_token_segment(search, *reg, token)) {
    return std::unexpected(screen_refusal(std::string(kNoInstrument)));
  }
  return std::string(*found) + "|" + std::string(token);
}

}  // namespace

TickRow kotak_tick_row(const storage::KotakTickPoint& point) {
  return TickRow{storage::kotak_time_text(point.ts.time), point.ltp, point.volume, point.avg_price};
}

nlohmann::json kotak_tick_row_json(const TickRow& row) {
  nlohmann::json out = nlohmann::json::object();
  out["timestamp"] = row.timestamp;
  out["price"] = foundation::json::finite_or_null(row.price);
  out["qty"] = nullptr;
  out["total_traded_quantity"] =
      row.total_traded_quantity ? nlohmann::json(*row.total_traded_quantity) : nullptr;
  out["average_traded_price"] = foundation::json::finite_or_null(row.average_traded_price);
  return out;
}

std::expected<ftime::Date, KotakError> kotak_query_date(std::string_view text) {
  auto d = ftime::parse_date(text);
  if (!d) {
    return std::unexpected(
        KotakError::storage("invalid date '" + std::string(text) + "': " + d.error()));
  }
  return *d;
}

std::optional<KotakCandleInterval> kotak_candle_interval(std::uint32_t minutes) {
  // An interval must match a row exactly: 15 gives the 15min row and 20 gives none, with no
  // rounding to a neighbour.
  for (const auto& row : kIntervals) {
    if (row.minutes == minutes) return row;
  }
  return std::nullopt;
}

rt::Task<net::Response> kotak_chart_instruments_handler(lib::SharedKotakAppState) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& i : kChartInstruments) {
    nlohmann::json row = nlohmann::json::object();
    row["instrumentId"] = i.id;
    row["optionType"] = "SPOT";
    row["strike"] = "SPOT";
    row["underlying"] = i.underlying;
    rows.push_back(std::move(row));
  }
  nlohmann::json body = nlohmann::json::object();
  body["spot_instruments"] = std::move(rows);
  body["success"] = true;
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> kotak_chart_ticks_handler(lib::SharedKotakAppState state,
                                                  net::Request request) {
  auto query = kotak_read_query<TicksQuery>(request);
  if (!query) co_return std::move(query.error());
  // The recorded ticks are kept by UTC day, so the default day is the UTC date.
  ftime::Date day = ftime::utc_date(state->market->clock().now());
  // A date that does not parse ends the request; it does not fall back to the default day.
  if (query->date) {
    auto parsed = kotak_query_date(*query->date);
    if (!parsed) co_return error::kotak_error_response(std::move(parsed.error()));
    day = *parsed;
  }
  std::string name = registry::kotak_chart_index_name(request.param("token").value_or(""));
  // The same day is passed as first and last, which makes the range a single day; the two bounds
  // that come back are what limits the tick query.
  auto bounds = storage::kotak_day_range(to_ymd(day), to_ymd(day));
  if (!bounds) co_return error::kotak_error_response(std::move(bounds.error()));
  auto ticks =
      co_await storage::kotak_ticks_between(state->storage, name, bounds->first, bounds->second);
  if (!ticks) co_return error::kotak_error_response(std::move(ticks.error()));
  nlohmann::json data = nlohmann::json::array();
  for (const auto& point : *ticks) data.push_back(kotak_tick_row_json(kotak_tick_row(point)));
  nlohmann::json body = nlohmann::json::object();
  body["success"] = true;
  body["token"] = std::move(name);
  body["date"] = ftime::format_date(day);
  body["count"] = ticks->size();
  body["data"] = std::move(data);
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> chart_ohlc_handler(lib::SharedKotakAppState state, net::Request request) {
  auto query = kotak_read_query<OhlcQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::uint32_t minutes = query->interval.value_or(1);
  // The interval comes before the dates because its row carries the limit that the range is tested
  // against further down.
  const auto interval = kotak_candle_interval(minutes);
  if (!interval) co_return screen_refusal("Unsupported Kotak candle interval");
  // Kotak's candles are dated by the Indian trading day.
  ftime::Date end = ftime::ist_date(state->market->clock().now());
  if (query->end_date) {
    auto parsed = kotak_query_date(*query->end_date);
    if (!parsed) co_return error::kotak_error_response(std::move(parsed.error()));
    end = *parsed;
  }
  // Counted from the end after any end_date was applied, so a request that gives just an end on
  // the 20th starts on the 15th.
  ftime::Date start = ftime::add_days(end, -5);
  if (query->start_date) {
    auto parsed = kotak_query_date(*query->start_date);
    if (!parsed) co_return error::kotak_error_response(std::move(parsed.error()));
    start = *parsed;
  }
  // Zero is a valid span, a single day; a negative one means the start lies after the end. A
  // difference of 29 covers 30 calendar days with both ends counted, which is why the text can say
  // up to 30 while the test refuses 30.
  const std::int64_t span = ftime::days_between(start, end);
  if (span < 0 || span >= interval->max_days) {
    co_return screen_refusal("Choose an ordered date range of up to " +
                             std::to_string(interval->max_days) + " days");
  }
  // Kept as the caller sent it for the reply, whatever symbol it leads to.
  const std::string token(request.param("token").value_or(""));
  auto symbol = candle_symbol(*state, token, *query);
  // The error is already a complete response, either a screen refusal or the missing-registry
  // reply, and so is returned without conversion.
  if (!symbol) co_return std::move(symbol.error());
  auto candles = co_await kotak::kotak_fetch_historical_candles(
      state->rest, std::move(*symbol), start, end, std::string(interval->code));
  if (!candles) co_return error::kotak_error_response(std::move(candles.error()));
  nlohmann::json data = nlohmann::json::array();
  for (const auto& c : *candles) data.push_back(market::feed::protocol::kotak_candle_to_json(c));
  nlohmann::json body = nlohmann::json::object();
  body["success"] = true;
  body["token"] = token;
  body["interval_minutes"] = minutes;
  body["start_date"] = ftime::format_date(start);
  body["end_date"] = ftime::format_date(end);
  // An empty fetch is still a success, with count 0 and an empty list.
  body["count"] = candles->size();
  body["data"] = std::move(data);
  co_return net::Response::json(200, body);
}

}  // namespace revud_iri_diradad::market::routes
