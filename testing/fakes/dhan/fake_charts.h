// The fake Dhan's chart history: POST /v2/charts/historical (daily) and /v2/charts/intraday.
//
// Each request (recorded by the fake's server with its body, as every request) is answered with
// Dhan's parallel arrays
// {"open", "high", "low", "close", "volume", "timestamp"} (seconds), with "open_interest" when the
// body asks for `oi`: daily candles at 00:00 Indian time of every weekday from `fromDate` up to
// the day before `toDate`, intraday candles of the body's `interval` from 09:15 to 15:30 Indian
// time of those days. Prices walk from a level of the security (an index in the tens of thousands,
// anything else in the hundreds), the same for the same security and day on every run.
//
// Faults, for the next replies until cleared: `set_fault` spoils every reply in one way; `hold`
// keeps the replies behind a gate the test opens (a slow answer during which it signs in again or
// replaces the catalog); `set_random_faults` spoils each reply at random from a fixed seed (a
// quarter stay sound). Standing or one-time replies of the fake's own (`on_rest`, `enqueue_rest`)
// answer in place of the generator when a test gives one (a published sample).
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace testing::fakes::dhan {

inline constexpr std::string_view kChartsDailyPath = "/v2/charts/historical";
inline constexpr std::string_view kChartsIntradayPath = "/v2/charts/intraday";

enum class ChartFault {
  None,
  UnequalLengths,       // one more volume than timestamps
  TextValue,            // a close written as text
  PricesOutOfOrder,     // a low above its high
  TimestampsReversed,   // the candles in descending time (still sound)
  TimestampOutOfRange,  // a timestamp after the year 3000
};

class FakeDhanCharts {
 public:
  // Serves both endpoints on `server` (behind the fake's own access-token check).
  void install(FakeServer& server);

  void set_fault(ChartFault fault);
  void hold(std::shared_ptr<FakeGate> gate);  // nullptr: answer at once again
  void set_random_faults(std::optional<std::uint64_t> seed);

  // The reply the generator gives for one body ({} arrays for a body it cannot read).
  [[nodiscard]] static nlohmann::json generated_candles(const nlohmann::json& body, bool daily);

 private:
  FakeReply answer(const std::string& path, const nlohmann::json& body);
  mutable std::mutex mu_;
  ChartFault fault_ = ChartFault::None;
  std::shared_ptr<FakeGate> gate_;
  std::optional<std::mt19937_64> random_;
};

}  // namespace testing::fakes::dhan
