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

// An unstamped record is stamped when it is sent, not when it was made; another holder of its
// data (an aliasing pointer) reads the very data the receivers get.
TEST(ModuleEvent, AnUnstampedRecordIsStampedWhenSentAndSharesItsData) {
  auto channel = new_module_channel();
  auto rx = channel.subscribe();
  rt::ManualClock clock(at("2024-01-05T03:45:00Z"));
  auto record = unstamped_event("order", json{{"order_id", "7"}, {"status", "OPEN"}});
  const std::shared_ptr<const json> held(record, &record->data);
  clock.advance(std::chrono::milliseconds(250));
  publish_unstamped(channel, std::move(record), clock);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(foundation::json::write(event_json(**got)),
            R"({"data":{"order_id":"7","status":"OPEN"},"event":"order",)"
            R"("ts":"2024-01-05T03:45:00.250+00:00"})");
  EXPECT_EQ(held.get(), &(*got)->data);
  // Nobody listening: the record is simply gone, its data still held.
  auto unheard = unstamped_event("order", json{{"order_id", "8"}});
  const std::shared_ptr<const json> kept(unheard, &unheard->data);
  rx = rt::broadcast::Receiver<EventPtr>();
  publish_unstamped(channel, std::move(unheard), clock);
  EXPECT_EQ(*kept, (json{{"order_id", "8"}}));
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

TEST(EventRecycler, SendsWhatMakeEventMakesAndReusesOnlyReleasedRecords) {
  rt::ManualClock clock(at("2026-03-05T09:37:09.120+05:30"));
  auto channel = new_module_channel(2);
  auto rx = channel.subscribe();
  EventRecycler recycler;
  std::vector<json> handed;
  auto publish = [&](int price) {
    recycler.publish(
        channel, "option_chain_delta",
        [&](json& data) {
          handed.push_back(data);
          data["price"] = price;
        },
        clock);
  };
  publish(1);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  const EventPtr expected = make_event("option_chain_delta", json{{"price", 1}}, clock);
  EXPECT_EQ(foundation::json::write(event_json(**first)),
            foundation::json::write(event_json(*expected)));
  EXPECT_EQ((*first)->ts, "2026-03-05T04:07:09.120+00:00");

  // A record still held (by `first`, after the channel let go of it) is never handed out again.
  publish(2);
  publish(3);
  EXPECT_EQ((*first)->data, (json{{"price", 1}}));
  const Event* held = first->get();
  first->reset();
  // The record of 1 is handed out again; the channel lets go of the record of 2 for it.
  publish(4);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Lagged);  // the records of 1 and 2 are gone
  EXPECT_EQ((*rx.try_recv())->data, (json{{"price", 3}}));
  auto last = rx.try_recv();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->data, (json{{"price", 4}}));
  EXPECT_EQ(last->get(), held);
  EXPECT_EQ(handed, (std::vector<json>{nullptr, nullptr, nullptr, json{{"price", 1}}}));
}

TEST(EventRecycler, TakesBackARecordNobodyReceivesAndOutlivesNone) {
  rt::ManualClock clock(at("2024-01-05T03:45:00Z"));
  auto channel = new_module_channel();
  EventPtr kept;
  {
    EventRecycler recycler;
    std::vector<json> handed;
    auto write = [&](json& data) {
      handed.push_back(data);
      data["n"] = handed.size();
    };
    recycler.publish(channel, "tick", write, clock);  // no receiver: it comes straight back
    recycler.publish(channel, "tick", write, clock);
    EXPECT_EQ(handed, (std::vector<json>{nullptr, json{{"n", 1}}}));
    auto rx = channel.subscribe();
    recycler.publish(channel, "tick", write, clock);
    kept = *rx.try_recv();
  }
  // The recycler is gone; the record it sent is whole, and freed normally when dropped.
  EXPECT_EQ(kept->event, "tick");
  EXPECT_EQ(kept->ts, "2024-01-05T03:45:00+00:00");
  EXPECT_EQ(kept->data, (json{{"n", 3}}));
  kept.reset();
}

TEST(EventRecycler, GrowsWhileItsRecordsAreHeldLooksPastOneHeldLongAndShrinksBack) {
  rt::ManualClock clock(at("2024-01-05T03:45:00Z"));
  auto channel = new_module_channel(8);
  auto rx = channel.subscribe();
  EventRecycler recycler(1);
  std::vector<json> handed;
  int n = 0;
  auto publish = [&] {
    recycler.publish(
        channel, "tick",
        [&](json& data) {
          handed.push_back(data);
          data = json{{"n", ++n}};
        },
        clock);
    return *rx.try_recv();
  };
  // Every record held: each publish makes one more.
  std::vector<EventPtr> held;
  for (int i = 0; i < 4; ++i) held.push_back(publish());
  EXPECT_EQ(handed, (std::vector<json>(4, nullptr)));
  // The first stays held; the others are handed out again past it, the oldest first.
  held.erase(held.begin() + 1, held.end());
  EXPECT_EQ(publish()->data, (json{{"n", 5}}));
  EXPECT_EQ(handed.back(), (json{{"n", 2}}));
  EXPECT_EQ(held[0]->data, (json{{"n", 1}}));
  // Once every record is free again, past its keep of 1 each publish gives up the next free
  // record, until one is left: the records of 4, 5 and 7 go, the oldest left is handed out first.
  held.clear();
  for (int i = 0; i < 4; ++i) publish();
  EXPECT_EQ(std::vector<json>(handed.begin() + 5, handed.end()),
            (std::vector<json>{json{{"n", 3}}, json{{"n", 1}}, json{{"n", 6}}, json{{"n", 8}}}));
}

TEST(ModuleEvent, ConnectionStatusData) {
  EXPECT_EQ(foundation::json::write(connection_status_data(true)),
            R"({"connected":true,"status":"Connected"})");
  EXPECT_EQ(foundation::json::write(connection_status_data(false)),
            R"({"connected":false,"status":"Disconnected"})");
}

}  // namespace
}  // namespace broker_core::events
