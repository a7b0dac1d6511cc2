/*
 * Works out an index's pivot levels from the latest trading session before today. The handler maps
 * the index to its feed pair, fetches two weeks of daily candles, lets
 * kotak_previous_session_candle pick one, and hands its high, low and close to broker core's level
 * functions. Days are compared as Indian calendar dates, so candle times are shifted from UTC
 * before they are cut into days.
 */
#include "revud-iri-diradad/src/market/routes/cpr.h"

#include "foundation/src/json/json.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/kotak/rest/historical.h"
#include "revud-iri-diradad/src/market/registry.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace revud_iri_diradad::market::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace ftime = foundation::time;
using feed::protocol::KotakCandle;

namespace {

// Rounds down where C++ division rounds toward zero, so times before 1970 land on the right day:
// -1 by 1000 has quotient 0 and remainder -1, which gives -1. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The Indian calendar date of a candle time in milliseconds, or none outside the calendar
// std::chrono can represent.
std::optional<ftime::Date> ist_date_of_millis(std::int64_t millis) {
  using namespace std::chrono;
  // The offset goes in before the split into days: 66600 seconds, 18:30 UTC, plus 19800 is 86400,
  // so that instant belongs to the next Indian day.
  const std::int64_t seconds = floor_div(millis, 1000) + ftime::kIstOffset.count();
  const std::int64_t days = floor_div(seconds, 86400);
  static const std::int64_t first =
      sys_days(year_month_day(year::min(), January, day(1))).time_since_epoch().count();
  static const std::int64_t last =
      sys_days(year_month_day(year::max(), December, day(31))).time_since_epoch().count();
  // Tested on the plain day number, before the conversion to a calendar date whose year could not
  // be represented.
  if (days < first || days > last) return std::nullopt;
  return ftime::from_sys_days(sys_days(std::chrono::days(days)));
}

}  // namespace

KotakCprLevels kotak_cpr_levels(double high, double low, double close) {
  return broker_core::market::cpr_levels(high, low, close);
}

nlohmann::json kotak_cpr_levels_json(const KotakCprLevels& l) {
  return broker_core::market::cpr_levels_json(l);
}

std::optional<KotakCandle> kotak_previous_session_candle(std::span<const KotakCandle> candles,
                                                         ftime::Date today) {
  std::optional<KotakCandle> chosen;
  for (const auto& candle : candles) {
    const auto date = ist_date_of_millis(candle.timestamp);
    if (!date || !(*date < today)) continue;
    // One pass keeps the latest candle so far, so the list need not arrive sorted.
    if (!chosen || candle.timestamp >= chosen->timestamp) chosen = candle;
  }
  return chosen;
}

rt::Task<net::Response> kotak_cpr_handler(lib::SharedKotakAppState state, net::Request request) {
  const auto key = registry::kotak_index_feed_key(request.param("index").value_or(""));
  if (!key) co_return error::kotak_error_response(KotakError::input("Unsupported CPR index"));
  // The trading day is the Indian one: a session's daily candle is dated by it.
  const ftime::Date today = ftime::ist_date(state->market->clock().now());
  std::string symbol = std::string(key->first) + "|" + std::string(key->second);
  auto candles = co_await kotak::kotak_fetch_historical_candles(
      state->rest, std::move(symbol), ftime::add_days(today, -14), ftime::add_days(today, -1), "D");
  if (!candles) co_return error::kotak_error_response(std::move(candles.error()));
  const auto previous = kotak_previous_session_candle(*candles, today);
  nlohmann::json body = nlohmann::json::object();
  body["success"] = true;
  if (!previous) {
    body["cpr"] = nullptr;
    body["message"] = "No prior session candle available";
  } else {
    body["cpr"] =
        kotak_cpr_levels_json(kotak_cpr_levels(previous->high, previous->low, previous->close));
  }
  co_return net::Response::json(200, body);
}

}  // namespace revud_iri_diradad::market::routes
