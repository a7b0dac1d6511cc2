// Module events: the record and its time text, publishing, and the module channels' capacity.
#include "broker-core/src/events/event.h"

#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace broker_core::events {
namespace {

namespace rt = foundation::runtime;
using nlohmann::json;
using Kind = rt::broadcast::RecvError::Kind;

rt::SystemTime at(std::string_view text) {
  return *foundation::time::parse_rfc3339(text);
}

TEST(ModuleEvent, IsStampedInUtcWithTheShortestExactFraction) {
  struct Case {
    std::chrono::nanoseconds extra;
    const char* ts;
  } cases[] = {
      {std::chrono::nanoseconds(0), "2026-03-05T04:07:09+00:00"},
      {std::chrono::milliseconds(120), "2026-03-05T04:07:09.120+00:00"},
      {std::chrono::microseconds(123456), "2026-03-05T04:07:09.123456+00:00"},
      {std::chrono::nanoseconds(1), "2026-03-05T04:07:09.000000001+00:00"},
  };
  for (const auto& c : cases) {
    // An IST reading of the clock is written in UTC.
    rt::ManualClock clock(at("2026-03-05T09:37:09+05:30") + c.extra);
    auto ev = make_event("market_status", json{{"x", 1}}, clock);
    EXPECT_EQ(ev->event, "market_status");
    EXPECT_EQ(ev->ts, c.ts);
    EXPECT_EQ(ev->data, (json{{"x", 1}}));
    EXPECT_EQ(foundation::json::write(event_json(*ev)),
              std::string(R"({"data":{"x":1},"event":"market_status","ts":")") + c.ts + "\"}");
  }
}

TEST(ModuleEvent, PublishedOnceForEveryReceiverAndLostWithoutOne) {
  auto channel = new_module_channel();
  rt::ManualClock clock(at("2024-01-05T03:45:00Z"));
  publish_event(channel, "order", {{"order_id", "0"}}, clock);  // nobody listens yet
  auto a = channel.subscribe();
  auto b = channel.subscribe();
  publish_event(channel, "order", {{"order_id", "1"}}, clock);
  auto first = a.try_recv();
  auto same = b.try_recv();
  ASSERT_TRUE(first && same);
  EXPECT_EQ(first->get(), same->get());  // one shared record
  EXPECT_EQ((*first)->data, (json{{"order_id", "1"}}));
  EXPECT_EQ(a.try_recv().error().kind, Kind::Empty);
}

TEST(ModuleChannel, KeepsTheNewestOfItsCapacity) {
  for (std::size_t capacity : {std::size_t{4}, kModuleChannelCapacity}) {
    auto channel = new_module_channel(capacity);
    auto rx = channel.subscribe();
    for (std::size_t i = 0; i < capacity; ++i) publish_event(channel, "tick", i);
    EXPECT_EQ((*rx.try_recv())->data, 0) << capacity;  // a full channel loses nothing
    for (std::size_t i = capacity; i < 2 * capacity + 1; ++i) publish_event(channel, "tick", i);
    auto lag = rx.try_recv();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind, Kind::Lagged);
    EXPECT_EQ(lag.error().missed, capacity);
    EXPECT_EQ((*rx.try_recv())->data, capacity + 1) << capacity;  // the oldest still kept
  }
  EXPECT_EQ(kModuleChannelCapacity, 32768u);
}

TEST(ModuleEvent, ConnectionStatusData) {
  EXPECT_EQ(foundation::json::write(connection_status_data(true)),
            R"({"connected":true,"status":"Connected"})");
  EXPECT_EQ(foundation::json::write(connection_status_data(false)),
            R"({"connected":false,"status":"Disconnected"})");
}

}  // namespace
}  // namespace broker_core::events
