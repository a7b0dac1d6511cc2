/*
 * Checks that event_envelope wraps a name and a JSON payload into an object with data, event and a
 * UTC ts. The tests with a ManualClock add nanoseconds to one whole second, so the expected time
 * text is exact. The last test uses the default clock and can only bracket the stamp between two
 * readings.
 */
#include "broker-core/src/events/envelope.h"

#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace broker_core::events {
namespace {

using foundation::runtime::ManualClock;
using foundation::runtime::SystemTime;
using nlohmann::json;

// 2026-03-05T04:07:09 UTC
const SystemTime kWhole =
    SystemTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 5) + std::chrono::hours(4) +
               std::chrono::minutes(7) + std::chrono::seconds(9));

// Comparing the whole text also pins the compact form and the sorted keys. The 123,456,700 ns are
// not whole microseconds, so nine digits are written.
TEST(EventEnvelope, HeartbeatText) {
  ManualClock clock(kWhole + std::chrono::nanoseconds(123'456'700));
  EXPECT_EQ(foundation::json::write(event_envelope("heartbeat", json::object(), clock)),
            R"({"data":{},"event":"heartbeat","ts":"2026-03-05T04:07:09.123456700+00:00"})");
}

// The fraction grows in groups of three digits: none, 3, 6 or 9. So 123,400,000 ns is written
// .123400, not .1234, since it is not a whole number of milliseconds.
TEST(EventEnvelope, FractionIsTheShortestExactOne) {
  const std::vector<std::pair<long, std::string>> cases = {
      {0, "2026-03-05T04:07:09+00:00"},
      {123'000'000, "2026-03-05T04:07:09.123+00:00"},
      {123'400'000, "2026-03-05T04:07:09.123400+00:00"},
      {123'456'000, "2026-03-05T04:07:09.123456+00:00"},
      {123'456'700, "2026-03-05T04:07:09.123456700+00:00"},
      {1'000, "2026-03-05T04:07:09.000001+00:00"},
      {7, "2026-03-05T04:07:09.000000007+00:00"},
  };
  for (const auto& [ns, ts] : cases) {
    ManualClock clock(kWhole + std::chrono::nanoseconds(ns));
    EXPECT_EQ(event_envelope("order", json::object(), clock)["ts"], ts) << ns;
  }
}

TEST(EventEnvelope, PayloadIsCarriedUnchanged) {
  ManualClock clock(kWhole);
  for (const char* text :
       {"null", "42", "-1.5", "\"text\"", "[1,{\"b\":2,\"a\":1}]", R"({"z":1,"a":{"y":null}})"}) {
    const json payload = json::parse(text);
    const json env = event_envelope("market_data", payload, clock);
    // Three members for each payload, null included: an object payload stays under data and is not
    // merged into the envelope.
    EXPECT_EQ(env.size(), 3u);
    EXPECT_EQ(env["data"], payload) << text;
    EXPECT_EQ(env["event"], "market_data");
  }
}

TEST(EventEnvelope, SystemClockStampIsCurrentUtc) {
  const auto before = std::chrono::system_clock::now();
  const json env = event_envelope("position", json::object());
  const auto after = std::chrono::system_clock::now();
  const std::string ts = env["ts"];
  // Checked on the text, because once parsed, the same instant written with another offset would
  // compare equal.
  ASSERT_TRUE(ts.ends_with("+00:00")) << ts;
  auto parsed = foundation::time::parse_rfc3339(ts);
  ASSERT_TRUE(parsed.has_value()) << ts;
  // The stamp must keep the clock's full resolution: cut down to milliseconds, it could fall
  // before the first reading. The cast to nanoseconds only brings both sides to one unit.
  EXPECT_GE(*parsed, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(*parsed, std::chrono::time_point_cast<std::chrono::nanoseconds>(after));
}

}  // namespace
}  // namespace broker_core::events
