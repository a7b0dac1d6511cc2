/*
 * Serves the stored straddle samples of one underlying and expiry for one Indian day. The handler
 * reads the query, settles the day, turns it into two UTC texts and asks the store for the samples
 * between them, then maps each sample to a row and each row to JSON. The key and the window must
 * be written just as the store writes its own texts, because the store compares both as text.
 */
#include "revud-iri-diradad/src/market/routes/straddle.h"

#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/market/routes/chart.h"
#include "revud-iri-diradad/src/market/routes/router.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace revud_iri_diradad::market::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace ftime = foundation::time;
using foundation::text::upper_ascii;

namespace {

// 18:30:00 UTC is midnight in Indian time.
std::string indian_midnight_text(ftime::Date utc_day) {
  // With a four-digit year the text takes 25 characters and the terminator, so 40 bytes leave room
  // to spare.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT18:30:00+00:00", utc_day.year, utc_day.month,
                utc_day.day);
  return buf;
}

}  // namespace

std::string kotak_straddle_key(std::string_view underlying, std::string_view expiry) {
  return upper_ascii(underlying) + "|" + upper_ascii(expiry);
}

StraddleRow kotak_straddle_row(const storage::KotakStraddleSample& sample) {
  return StraddleRow{storage::kotak_time_text(sample.ts.time), sample.underlying, sample.expiry,
                     sample.strike, sample.sum};
}

nlohmann::json kotak_straddle_row_json(const StraddleRow& row) {
  nlohmann::json out = nlohmann::json::object();
  out["time"] = row.time;
  out["underlying"] = row.underlying;
  out["expiry"] = row.expiry;
  out["strike"] = row.strike;
  // JSON has no way to write NaN or infinity, so the null is set in the tree here and does not
  // depend on how the reply is serialised.
  out["value"] = std::isfinite(row.value) ? nlohmann::json(row.value) : nlohmann::json(nullptr);
  return out;
}

std::expected<std::pair<std::string, std::string>, KotakError> kotak_straddle_day_window(
    ftime::Date day) {
  // For 2024-12-26 the window runs from 2024-12-25T18:30:00+00:00 to 2024-12-26T18:30:00+00:00.
  // The first day of year 0 has its eve in year -1, which would break the fixed-width text, so it
  // is refused.
  const ftime::Date before = ftime::add_days(day, -1);
  if (before.year < 0 || day.year > 9999) {
    return std::unexpected(
        KotakError::storage("invalid date boundary for " + ftime::format_date(day)));
  }
  return std::pair{indian_midnight_text(before), indian_midnight_text(day)};
}

rt::Task<net::Response> kotak_atm_straddle_history_handler(lib::SharedKotakAppState state,
                                                           net::Request request) {
  auto query = kotak_read_query<StraddleHistoryQuery>(request);
  // The error of a query that does not read is already a finished response, unlike the KotakError
  // values below, which still need kotak_error_response.
  if (!query) co_return std::move(query.error());
  // A straddle day is an Indian trading day.
  ftime::Date day = ftime::ist_date(state->market->clock().now());
  if (query->date) {
    auto parsed = kotak_query_date(*query->date);
    if (!parsed) co_return error::kotak_error_response(std::move(parsed.error()));
    day = *parsed;
  }
  auto window = kotak_straddle_day_window(day);
  if (!window) co_return error::kotak_error_response(std::move(window.error()));
  auto samples = co_await storage::kotak_straddle_samples_between(
      state->storage, kotak_straddle_key(query->underlying, query->expiry), window->first,
      window->second);
  if (!samples) co_return error::kotak_error_response(std::move(samples.error()));
  nlohmann::json points = nlohmann::json::array();
  // The store returns the samples ordered by time, so the points go out oldest first without
  // sorting here.
  for (const auto& s : *samples) points.push_back(kotak_straddle_row_json(kotak_straddle_row(s)));
  nlohmann::json body = nlohmann::json::object();
  body["points"] = std::move(points);
  body["success"] = true;
  co_return net::Response::json(200, body);
}

}  // namespace revud_iri_diradad::market::routes
