// revud_iri_diradad::market::routes straddle: the ATM straddle history of one underlying and
// expiry over one Indian calendar day.
//
// Samples are stored under `kotak_straddle_key` (underlying and expiry with ASCII a-z upper-cased,
// joined by "|": NIFTY|26DEC2024). The expiry is taken as written, not parsed, so samples are
// found only under the spelling they were stored with, up to letter case.
//
// GET /api/market/atm-straddle/history?underlying=&expiry=&date=YYYY-MM-DD reads the samples
// from the day before at 18:30:00+00:00 (inclusive) to the day at 18:30:00+00:00 (exclusive),
// midnight to midnight in Indian time, the day defaulting to the clock's Indian date:
// 200 {"points": [StraddleRow], "success": true}. A date that does not read is the Storage error
// "invalid date '<text>': " + reason (500); a failed read its error reply.
//
// Point times are the stored instants written again in the store's own layout (+00:00, shortest
// exact fraction), the same layout as the chart's tick points: readers take them as RFC 3339
// instants, and the stored texts are never rewritten with Z.
//
// Thread safety: the functions are pure; the handler may run in any number of tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/time/time.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/storage/store.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace revud_iri_diradad::market::routes {

// "<UNDERLYING>|<EXPIRY>", ASCII letters upper-cased, every other byte unchanged. Never fails.
[[nodiscard]] std::string kotak_straddle_key(std::string_view underlying, std::string_view expiry);

// One stored sample as the history route writes it.
struct StraddleRow {
  std::string time;
  std::string underlying;
  std::string expiry;
  std::int64_t strike = 0;
  // Call price plus put price.
  double value = 0.0;
};

[[nodiscard]] StraddleRow kotak_straddle_row(const storage::KotakStraddleSample& sample);
// {"expiry", "strike", "time", "underlying", "value"}; a non-finite value is null.
[[nodiscard]] nlohmann::json kotak_straddle_row_json(const StraddleRow& row);

// [day before 18:30:00+00:00, day 18:30:00+00:00) as store texts. Error (Storage): "invalid
// date boundary for YYYY-MM-DD" when the day before has no four-digit year.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, KotakError>
kotak_straddle_day_window(foundation::time::Date day);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response>
kotak_atm_straddle_history_handler(lib::SharedKotakAppState state,
                                   foundation::net::Request request);

}  // namespace revud_iri_diradad::market::routes
