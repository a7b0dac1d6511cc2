// broker_core::routes chart routes: what every back end's chart routes read from the request and
// from the chart store, the same for every broker.
//
// - `parse_candle_query`: the candle route's token (the path's last part: "Invalid chart
//   instrument" unless an unsigned 32-bit decimal, "+" allowed), `interval` (1 when absent,
//   "Invalid candle interval" unless such a number; 0 is passed on), `start_date` and `end_date`
//   as given ("" when absent, which the range check refuses) and `fresh` exactly "true".
// - `parse_chart_token`: the tick route's token, "Invalid chart token" otherwise.
// - `read_recorded_history`: the recorder flushed first, so that what was recorded moments before
//   is in the file ("channel closed" once the recorder has ended); a set incomplete flag refuses
//   with "Chart recording incomplete"; then the store's records of kind, key and day on the
//   blocking pool (`lost_text` when the read cannot complete; the store's text), oldest first.
//   `day` is the query's `date` or today's Indian date (`recorded_history_day`).
// - `chart_reply`: {member: value, "success": true}.
//
// Thread safety: no lock is held while the read waits.
#pragma once

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/routes/local_api.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace broker_core::routes {

inline constexpr std::string_view kChartRecordingIncompleteText = "Chart recording incomplete";

struct CandleQuery {
  std::uint32_t token = 0;
  std::uint32_t interval = 1;
  std::string start_date;
  std::string end_date;
  bool fresh = false;
};

[[nodiscard]] std::expected<CandleQuery, std::string> parse_candle_query(std::string_view token,
                                                                         const QueryMap& query);

[[nodiscard]] std::expected<std::uint32_t, std::string> parse_chart_token(std::string_view text);

[[nodiscard]] std::string recorded_history_day(const QueryMap& query,
                                               const foundation::runtime::Clock& clock);

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
read_recorded_history(std::shared_ptr<const charts::ChartRecorder> recorder, std::string_view kind,
                      std::string key, std::string day, std::string_view lost_text);

[[nodiscard]] nlohmann::json chart_reply(std::string_view member, nlohmann::json value);

}  // namespace broker_core::routes
