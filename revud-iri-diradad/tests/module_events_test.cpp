/*
 * Checks the events the Kotak module publishes and the relay that turns them into envelopes for
 * the hub's streams. The first tests cover single records: how the timestamp is written, and which
 * records are renamed, normalised, dropped or replaced by a resync request. The last two run a
 * real relay on a two-thread runtime. They fill the module channel before the relay starts,
 * collect what reaches the hub, then drop the producer and expect the relay to finish.
 */
#include "revud-iri-diradad/src/module_events/events.h"
#include "revud-iri-diradad/src/module_events/hub.h"

#include "foundation/src/time/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace rt = foundation::runtime;
namespace me = revud_iri_diradad::module_events;
using nlohmann::json;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
rt::SystemTime time_at(std::string_view text) {
  return *foundation::time::parse_rfc3339(text);
}

// The fraction grows in steps of three digits and is left out when zero, so 120ms is written .120,
// not .12. The clock is set in +05:30, so 09:37:09 has to come out as 04:07:09 UTC.
TEST(KotakEventTest, TimestampIsUtcWithTheShortestExactFraction) {
  struct Case {
    std::chrono::nanoseconds extra;
    const char* ts;
  } cases[] = {
      {0ns, "2026-03-05T04:07:09+00:00"},           {123ms, "2026-03-05T04:07:09.123+00:00"},
      {120ms, "2026-03-05T04:07:09.120+00:00"},     {123456us, "2026-03-05T04:07:09.123456+00:00"},
      {1ns, "2026-03-05T04:07:09.000000001+00:00"},
  };
  for (const auto& c : cases) {
    rt::ManualClock clock(time_at("2026-03-05T09:37:09+05:30") + c.extra);
    auto ev = me::kotak_event_message("market_status", json{{"x", 1}}, clock);
    EXPECT_EQ(ev->ts, c.ts);
    EXPECT_EQ(ev->event, "market_status");
    EXPECT_EQ(me::kotak_event_json(*ev),
              (json{{"event", "market_status"}, {"data", {{"x", 1}}}, {"ts", c.ts}}));
  }
}

// The one-digit fraction .5 is a form the event builder would write as .500, so finding it in an
// envelope shows that the record's own time was copied.
me::KotakEvent record(std::string name, json data) {
  return me::KotakEvent(std::move(name), "2026-03-05T04:07:09.5+00:00", std::move(data));
}

TEST(KotakRelayTest, RecordsAsTheHubStreamsCarryThem) {
  const json row = {{"exchange_segment", "nse_fo"}, {"trading_symbol", "NIFTY26MAR24000CE"}};

  // An order report the normaliser cannot use: only the request to resynchronise.
  auto unusable = me::kotak_relay_envelope(record("order", {{"ordSt", "open"}}));
  ASSERT_TRUE(unusable);
  EXPECT_EQ((*unusable)["event"], "resync_required");
  EXPECT_EQ((*unusable)["data"], (json{{"reason", "Invalid broker order update"}}));
  // The resync request is a new event with its own time, not the time of the report it replaces.
  EXPECT_NE((*unusable)["ts"], "2026-03-05T04:07:09.5+00:00");

  // A usable one: the partial common record under the record's own time.
  auto order = me::kotak_relay_envelope(record("order", {{"nOrdNo", "2406"}, {"ordSt", "open"}}));
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)["event"], "order");
  EXPECT_EQ((*order)["ts"], "2026-03-05T04:07:09.5+00:00");
  EXPECT_EQ((*order)["data"]["order_id"], "2406");
  EXPECT_EQ((*order)["data"]["status"], "OPEN");
  EXPECT_FALSE((*order)["data"].contains("price"));  // not in the report, not in the record

  // A snapshot leaves under the event name "position". Its rows are normalised, nse_fo becoming
  // NFO, while the revision passes through and the two identical rows both stay.
  auto snapshot = me::kotak_relay_envelope(
      record("position_snapshot", {{"positions", {row, row}}, {"revision", 3}}));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["event"], "position");
  EXPECT_EQ((*snapshot)["ts"], "2026-03-05T04:07:09.5+00:00");
  EXPECT_EQ((*snapshot)["data"]["revision"], 3);
  ASSERT_EQ((*snapshot)["data"]["positions"].size(), 2u);
  for (const auto& r : (*snapshot)["data"]["positions"]) {
    EXPECT_EQ(r["exchange_segment"], "NFO");
    EXPECT_EQ(r["trading_symbol"], "NIFTY26MAR24000CE");
  }

  // A snapshot without usable positions still goes out, with positions set to null. A plain
  // "position" record is dropped, while names without special handling pass through unchanged.
  struct Case {
    const char* name;
    json data;
    std::optional<json> forwarded;  // (event, data) or none
  } cases[] = {
      {"position_snapshot",
       {{"revision", 4}},
       json{"position", {{"positions", nullptr}, {"revision", 4}}}},
      {"position_snapshot", {{"positions", nullptr}}, json{"position", {{"positions", nullptr}}}},
      {"position_snapshot", nullptr, json{"position", {{"positions", nullptr}}}},
      {"position", {{"positions", {row}}}, std::nullopt},
      {"market_status", {{"segment", "nse_cm"}}, json{"market_status", {{"segment", "nse_cm"}}}},
      {"Position", {{"a", 1}}, json{"Position", {{"a", 1}}}},  // names match exactly
  };
  for (const auto& c : cases) {
    auto out = me::kotak_relay_envelope(record(c.name, c.data));
    ASSERT_EQ(out.has_value(), c.forwarded.has_value()) << c.name;
    if (!out) continue;
    EXPECT_EQ(*out, (json{{"event", (*c.forwarded)[0]},
                          {"data", (*c.forwarded)[1]},
                          {"ts", "2026-03-05T04:07:09.5+00:00"}}))
        << c.name;
  }
}

// Subscribes before running the callback, which starts the relay, so the receiver exists before
// the first envelope is sent. A failed receive ends the loop early, and the short result then
// fails the caller's size check.
rt::Task<std::vector<json>> collect(me::EnvelopeSender stream, std::size_t n,
                                    std::function<void()> after_subscribe) {
  auto rx = stream.subscribe();
  after_subscribe();
  std::vector<json> out;
  while (out.size() < n) {
    auto next = co_await rx.recv();
    if (!next) break;
    out.push_back(**next);
  }
  co_return out;
}

TEST(KotakRelayTest, ARelayThatSitsOutAStallAtFeedRateLosesNothing) {
  // Ten seconds of quotes at 2,000 a second, published while the relay is not reading.
  rt::Runtime runtime(2);
  auto channel = me::new_kotak_module_channel();
  auto hub = rt::broadcast::channel<me::Envelope>(me::kMarketStreamCapacity).first;
  // The relay's receiver is taken before anything is published, so the quotes queue up for it even
  // though no relay is running yet.
  auto relay_input = channel.subscribe();
  constexpr int kQuotes = 20000;
  for (int i = 0; i < kQuotes; ++i) {
    (void)channel.send(me::kotak_event_message("market_data", json{{"i", i}}));
  }
  rt::JoinHandle<void> relay;
  auto got = runtime.block_on(rt::timeout(
      5s, collect(hub, kQuotes, [&] {
        // The relay takes over the receiver that already holds the backlog. The handle is stored
        // outside the callback so that the test can join the relay later.
        relay = rt::spawn(runtime.executor(), me::kotak_relay_events(std::move(relay_input), hub));
      })));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kQuotes));
  for (int i = 0; i < kQuotes; ++i) {
    ASSERT_EQ((*got)[static_cast<std::size_t>(i)]["data"]["i"], i);  // no resync, no gap
  }
  // Assigning an empty channel releases the test's sender. That closes the relay's input and lets
  // it return; otherwise the join would run into its two-second timeout.
  channel = me::ModuleChannel();
  EXPECT_TRUE(runtime.block_on(rt::timeout(2s, relay.join())));
}

TEST(KotakRelayTest, ARelayBehindItsChannelAsksForAResyncThenForwardsTheNewest) {
  rt::Runtime runtime(2);
  auto channel = me::new_kotak_module_channel();
  // Room for everything the relay sends, so only the relay can fall behind.
  auto hub = rt::broadcast::channel<me::Envelope>(2 * me::kModuleChannelCapacity).first;
  auto relay_input = channel.subscribe();
  constexpr int kKept = static_cast<int>(me::kModuleChannelCapacity);
  // Sends 44 more events than the channel holds, so events 0 to 43 are pushed out before the relay
  // reads anything.
  for (int i = 0; i < kKept + 44; ++i) {
    (void)channel.send(me::kotak_event_message("market_status", json{{"i", i}}));
  }
  rt::JoinHandle<void> relay;
  // One more envelope than the channel's capacity is expected: the resync request, then the events
  // that were kept.
  auto got = runtime.block_on(rt::timeout(
      5s, collect(hub, kKept + 1, [&] {
        relay = rt::spawn(runtime.executor(), me::kotak_relay_events(std::move(relay_input), hub));
      })));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kKept) + 1);
  EXPECT_EQ((*got)[0]["event"], "resync_required");
  // A resync caused by lag carries an empty object, unlike the one for an unusable order report,
  // which gives a reason.
  EXPECT_EQ((*got)[0]["data"], json::object());
  for (int i = 0; i < kKept; ++i) {
    // Index 0 holds the resync request, so index 1 must be event 44, the oldest survivor, and the
    // rest follow without a gap.
    ASSERT_EQ((*got)[static_cast<std::size_t>(i) + 1]["data"]["i"], 44 + i);
  }
  // Every producer gone: the relay ends.
  channel = me::ModuleChannel();
  EXPECT_TRUE(runtime.block_on(rt::timeout(2s, relay.join())));
}

}  // namespace
