/*
 * Serves historical candles: a request is checked, looked up in the stored master, answered from
 * the cache or fetched page by page, and written as JSON. The route handler parses the path and
 * query, then awaits the fetch, which holds the history lock from before its date checks until it
 * ends. The session generation read at the start ties the steps together: it is part of the cache
 * key and is checked again after each page and on a cache hit. Candles gather in a map by
 * timestamp, which both sorts them and removes duplicates.
 */
#include "zerodha-backend/src/market/history.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/extract.h"
#include "foundation/src/net/url.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/trading/requests.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <utility>

namespace zerodha_backend::market {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace ftime = foundation::time;

namespace {

constexpr std::string_view kBadCandle = "Invalid historical candle shape or value";

// Accepts JSON integers and floats alike, and zero. A numeric string such as "12.5" is refused, as
// are negative and non-finite values.
std::optional<double> candle_number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;
  return d;
}

// RFC 3339 first, then Kite's own form with a +hhmm offset.
std::optional<std::int64_t> candle_time(const std::string& text) {
  // The offset is required, because without one the text names no instant. For example,
  // 09:15:00+0530 lacks the colon RFC 3339 wants, so it falls to the pattern and becomes 03:45:00
  // UTC of that day.
  if (auto t = ftime::parse_rfc3339(text)) return ftime::unix_millis(*t);
  auto parsed = ftime::parse_pattern(text, "%Y-%m-%dT%H:%M:%S%z");
  if (!parsed || !parsed->offset) return std::nullopt;
  auto instant = ftime::to_instant(parsed->civil, *parsed->offset);
  if (!instant) return std::nullopt;
  return ftime::unix_millis(*instant);
}

using LookupResult = std::expected<std::vector<app::MasterInstrument>, ApiError>;

// Both days are asked for whole, from 00:00:00 to 23:59:59, so consecutive pages meet without a
// gap when the next one starts on the following day.
std::string history_path(std::uint32_t token, std::string_view interval, ftime::Date from,
                         ftime::Date to) {
  const net::QueryPairs query{{"from", ftime::format_date(from) + " 00:00:00"},
                              {"to", ftime::format_date(to) + " 23:59:59"},
                              {"continuous", "0"},
                              {"oi", "1"}};
  return "/instruments/historical/" + std::to_string(token) + "/" + std::string(interval) + "?" +
         net::form_encode_pairs(query);
}

// The Indian day of a candle, or nothing outside the representable dates.
std::optional<ftime::Date> candle_day(std::int64_t millis) {
  // SystemTime holds about +-292 years around 1970 in nanoseconds.
  constexpr std::int64_t kLimit = 9'000'000'000'000;
  // The limit of 9e12 milliseconds is 9e18 nanoseconds, just under the 9.22e18 a signed 64-bit
  // count can hold. The test must come before the conversion, which could otherwise overflow.
  if (millis > kLimit || millis < -kLimit) return std::nullopt;
  return ftime::ist_date(ftime::from_unix_millis(millis));
}

}  // namespace

nlohmann::ordered_json candle_json(const Candle& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["timestamp"] = c.timestamp;
  j["open"] = c.open;
  j["high"] = c.high;
  j["low"] = c.low;
  j["close"] = c.close;
  j["volume"] = c.volume;
  j["oi"] = c.oi ? nlohmann::ordered_json(*c.oi) : nlohmann::ordered_json(nullptr);
  return j;
}

std::expected<ftime::Date, ApiError> parse_chart_date(std::string_view text) {
  auto d = ftime::parse_date(text);
  if (!d) return std::unexpected(ApiError::input("Expected YYYY-MM-DD date"));
  return *d;
}

// The array's length is checked before its elements are read. Every refusal gives the same
// message, so a caller cannot tell a wrong shape from a wrong value.
std::expected<Candle, ApiError> parse_kite_candle(const nlohmann::json& v) {
  const auto bad = [] { return std::unexpected(ApiError::input(std::string(kBadCandle))); };
  if (!v.is_array() || (v.size() != 6 && v.size() != 7) || !v[0].is_string()) return bad();
  auto time = candle_time(v[0].get<std::string>());
  if (!time) return bad();
  Candle c;
  c.timestamp = *time;
  double* fields[] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
  for (std::size_t i = 0; i < 5; ++i) {
    auto n = candle_number(v[i + 1]);
    if (!n) return bad();
    *fields[i] = *n;
  }
  // The open interest may be left out but not be null: a seventh element has to pass the same
  // number check as the prices.
  if (v.size() == 7) {
    auto n = candle_number(v[6]);
    if (!n) return bad();
    c.oi = *n;
  }
  // The low may not lie above the open or close, nor the high below them; equality is fine. With
  // open 100 and close 104, a low of 101 or a high of 103 is refused, while low 100 and high 104
  // pass.
  if (c.low > std::min(c.open, c.close) || c.high < c.low || c.high < std::max(c.open, c.close)) {
    return bad();
  }
  return c;
}

// The views point at string literals, so they stay valid after the call. 1440 minutes is one day
// of 24 times 60.
std::expected<std::string_view, ApiError> kite_interval_name(std::uint32_t minutes) {
  switch (minutes) {
    case 1:
      return "minute";
    case 3:
      return "3minute";
    case 5:
      return "5minute";
    case 10:
      return "10minute";
    case 15:
      return "15minute";
    case 30:
      return "30minute";
    case 60:
      return "60minute";
    case 1440:
      return "day";
    default:
      return std::unexpected(ApiError::input("Unsupported Kite candle interval"));
  }
}

// --- the fetch

rt::Task<std::expected<std::vector<Candle>, ApiError>> fetch_kite_history(
    app::ZerodhaState state, std::uint32_t token, std::string first, std::string last,
    std::uint32_t interval, bool fresh) {
  using Out = std::expected<std::vector<Candle>, ApiError>;
  // Tested before waiting for the lock, so a request without a session is refused at once instead
  // of queueing.
  std::optional<auth::SessionToken> session;
  if (state.kite_session) session = state.kite_session->session_access_token();
  if (!session || !state.kite_client || !state.history) {
    co_return Out(std::unexpect, ApiError::unauthorized());
  }
  const std::uint64_t generation = session->generation;
  session.reset();  // only the generation is kept across the waits
  auto& history = *state.history;

  // Held until the coroutine ends, through every await below, so a second request waits even when
  // its answer is cached.
  rt::AsyncMutex::Guard request_guard = co_await history.lock.lock();

  auto from = parse_chart_date(first);
  if (!from) co_return Out(std::unexpect, std::move(from.error()));
  auto to = parse_chart_date(last);
  if (!to) co_return Out(std::unexpect, std::move(to.error()));
  // The span is 0 when both dates are equal, which is allowed, and negative when they are
  // reversed.
  const std::int64_t span = ftime::days_between(*from, *to);
  if (span < 0 || span > kHistoryRangeDays) {
    co_return Out(std::unexpect,
                  ApiError::input("History range must be ordered and at most 366 days"));
  }
  auto interval_name = kite_interval_name(interval);
  if (!interval_name) co_return Out(std::unexpect, std::move(interval_name.error()));

  const auto instruments_path = state.instruments_path;
  // Runs as a blocking job, so it captures copies of the path and token. The catch turns an
  // exception into a storage error that the coroutine can return like its other failures.
  auto lookup = [instruments_path, token]() -> LookupResult {
    try {
      const std::uint32_t tokens[] = {token};
      return lookup_instruments_by_tokens(InstrumentStore(instruments_path), tokens);
    } catch (...) {
      return std::unexpected(ApiError::storage("Chart instrument lookup failed"));
    }
  };
  LookupResult rows = co_await rt::spawn_blocking(std::move(lookup));
  if (!rows) co_return Out(std::unexpect, std::move(rows.error()));
  if (rows->empty()) {
    co_return Out(std::unexpect, ApiError::input("Chart instrument absent from master"));
  }

  const std::string key = std::to_string(generation) + ":" + std::to_string(token) + ":" +
                          rows->front().tradingsymbol + ":" + first + ":" + last + ":" +
                          std::string(*interval_name);

  // Also held to the end of the request, which keeps the hit pointer below valid while its candles
  // are copied. Expired entries are removed before the lookup so that they cannot be found.
  rt::AsyncMutex::Guard cache_guard = co_await history.cache_lock.lock();
  history.cache.expire(history.clock->now());
  // A fresh request skips only this lookup; its answer is still inserted at the end.
  if (!fresh) {
    if (const auto* hit = history.cache.find(key)) {
      // The copy goes through the generation check, so a request whose session was replaced while
      // it waited gets an error rather than the old session's candles.
      auto copied =
          state.kite_session->check_session_generation(generation, [hit] { return hit->candles; });
      co_return copied;
    }
  }

  std::map<std::int64_t, Candle> kept;
  ftime::Date page_start = *from;
  for (;;) {
    // A page covers its first day plus 29 more, cut at the last requested day. A range from 1
    // January to 15 February gives 1 to 30 January, then 31 January to 15 February.
    ftime::Date page_end = ftime::add_days(page_start, kHistoryPageDays - 1);
    if (page_end > *to) page_end = *to;
    std::string path = history_path(token, *interval_name, page_start, page_end);
    kite::KiteClient client = *state.kite_client;
    auto data = co_await kite::kite_get_data(std::move(client), std::move(path));
    if (!data) co_return Out(std::unexpect, std::move(data.error()));
    // The login may have changed during the await, so the page is dropped before its content is
    // read.
    if (auto same = state.kite_session->check_session_generation(generation); !same) {
      co_return Out(std::unexpect, std::move(same.error()));
    }
    // The iterator is looked up only on an object; the type is tested again first below, so a
    // reply of another type is refused before the iterator is used.
    const auto candles = data->is_object() ? data->find("candles") : data->end();
    if (!data->is_object() || candles == data->end() || !candles->is_array()) {
      co_return Out(std::unexpect, ApiError::input("Invalid historical candle response"));
    }
    if (candles->size() > kHistoryPageLimit) {
      co_return Out(std::unexpect, ApiError::input("Historical candle page exceeds 50000 records"));
    }
    // One invalid candle fails the whole request, even if its day would have been skipped.
    for (const auto& element : *candles) {
      auto candle = parse_kite_candle(element);
      if (!candle) co_return Out(std::unexpect, std::move(candle.error()));
      auto day = candle_day(candle->timestamp);
      if (!day) co_return Out(std::unexpect, ApiError::input("Invalid candle timestamp"));
      // Days outside this page are ignored, so a reply that runs over its range cannot replace
      // candles belonging to another page.
      if (*day < page_start || *day > page_end) continue;
      kept.insert_or_assign(candle->timestamp, *candle);
      // Counts distinct timestamps over all pages, so repeated candles do not use up the limit.
      if (kept.size() > kHistoryCandleLimit) {
        co_return Out(std::unexpect, ApiError::input("Historical response exceeds 200000 records"));
      }
    }
    // The cut above makes the last page end exactly on the requested day, so this equality is
    // always reached.
    if (page_end == *to) break;
    // The calendar types end at the year 32767.
    if (page_end.year >= 32767 && page_end.month == 12 && page_end.day == 31) {
      co_return Out(std::unexpect, ApiError::input("Invalid history end date"));
    }
    page_start = ftime::add_days(page_end, 1);
  }

  std::vector<Candle> result;
  result.reserve(kept.size());
  for (auto& [ts, candle] : kept) result.push_back(candle);
  // Reached only after the last page succeeded. The clock is read again because the fetch may have
  // taken a while since the expiry above.
  history.cache.insert(key, result, history.clock->now());
  co_return result;
}

// A missing parameter is read as empty text and takes the same path through the parser. The error
// is a finished response that the handler can return as it is.
std::expected<std::uint32_t, net::Response> path_token(const net::Request& request) {
  const std::string text(request.param("token").value_or(""));
  auto parsed = net::parse_query_value<std::uint32_t>(text);
  if (!parsed) {
    return std::unexpected(
        net::Response::text(400, "Invalid URL: Cannot parse `" + text + "` to a `u32`"));
  }
  return *parsed;
}

// The path token is checked before the query, so a request with both wrong is answered for the
// token. The ordered JSON type keeps data ahead of success in the body.
rt::Task<net::Response> zerodha_chart_ohlc_handler(app::ZerodhaState state, net::Request request) {
  auto token = path_token(request);
  if (!token) co_return std::move(token.error());
  auto query = trading::read_history_query(request.query());
  if (!query) co_return net::query_rejection(query.error());
  auto candles =
      co_await fetch_kite_history(std::move(state), *token, std::move(query->start_date),
                                  std::move(query->end_date), query->interval, query->fresh);
  if (!candles) co_return error::api_error_response(std::move(candles.error()));
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& c : *candles) data.push_back(candle_json(c));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["data"] = std::move(data);
  body["success"] = true;
  co_return net::Response::json(200, body);
}

}  // namespace zerodha_backend::market
