/*
 * Follows an event from its publication to the client: publish_event stamps it and puts it on a
 * broadcast channel, and a relay wraps it in a JSON envelope on the stream clients read. A hub
 * snapshot gives the current state to a client that joins later. The relay tests fill and close
 * the source channel before the relay runs, so the number of lost events does not depend on
 * timing. The hub tests change state_ directly, with the trading fields under their mutex and the
 * connected flags as atomics, and then check what the hub makes of it.
 */
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/src/module_events/hub.h"

#include "foundation/src/json/json.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/time/time.h"

#include <gtest/gtest.h>

namespace zerodha_backend::module_events {
namespace {

namespace rt = foundation::runtime;
namespace ftime = foundation::time;
using Kind = rt::broadcast::RecvError::Kind;

// Reduces envelopes to their event names so that a whole sequence can be compared at once. An
// envelope without a name throws and fails the test.
std::vector<std::string> names(const std::vector<nlohmann::json>& envelopes) {
  std::vector<std::string> out;
  for (const auto& e : envelopes) out.push_back(e.at("event").get<std::string>());
  return out;
}

// Everything a receiver holds right now, until Empty or Closed.
std::vector<nlohmann::json> drain(EnvelopeReceiver& rx) {
  std::vector<nlohmann::json> out;
  for (;;) {
    auto r = rx.try_recv();
    // Any error ends the loop, a Lagged one too, so the stream under test must have room for
    // everything sent to it.
    if (!r) break;
    out.push_back(**r);
  }
  return out;
}

TEST(PublishEventTest, WithoutReceiversTheEventIsGone) {
  auto channel = new_event_channel();
  publish_event(channel, "order", {{"order_id", "1"}});
  auto rx = channel.subscribe();
  // The kind is Empty and not Closed because the sender still exists; the earlier event is simply
  // not kept for later subscribers.
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);
}

TEST(PublishEventTest, StampsUtcTimeWithTheShortestFraction) {
  auto channel = new_trading_stream_channel();
  auto a = channel.subscribe();
  auto b = channel.subscribe();
  rt::ManualClock clock(*ftime::parse_rfc3339("2024-01-05T03:45:00Z"));
  publish_event(channel, "order", {{"order_id", "1"}}, clock);
  // Adds 123.4 ms, a fraction that does not fit into three digits.
  clock.advance(std::chrono::nanoseconds(123'400'000));
  publish_event(channel, "order", nullptr, clock);

  auto first = a.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->event, "order");
  EXPECT_EQ((*first)->ts, "2024-01-05T03:45:00+00:00");
  EXPECT_EQ((*first)->data, (nlohmann::json{{"order_id", "1"}}));
  auto same = b.try_recv();
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->ts, (*first)->ts);  // one event, shared by both receivers
  // The fraction grows in groups of three digits: none for the whole second above, six for 123.4
  // ms, and three for the half second in the relay test.
  EXPECT_EQ((*a.try_recv())->ts, "2024-01-05T03:45:00.123400+00:00");
}

TEST(ChannelTest, CapacitiesAreFixed) {
  // A receiver that falls more than the capacity behind is told how many it missed.
  for (auto [sender, capacity] : {std::pair{new_event_channel(), kMarketEventCapacity},
                                  std::pair{new_trading_stream_channel(), kTradingEventCapacity}}) {
    auto rx = sender.subscribe();
    // Sends the numbers 0 up to the capacity, one more than fits. Number 0 is pushed out, so the
    // receiver first learns that it missed one and then reads number 1.
    for (std::size_t i = 0; i < capacity + 1; ++i) publish_event(sender, "tick", i);
    auto r = rx.try_recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Lagged);
    EXPECT_EQ(r.error().missed, 1u);
    EXPECT_EQ((*rx.try_recv())->data, 1);  // the oldest still kept
  }
}

class RelayTest : public ::testing::Test {
 protected:
  rt::Runtime rt_{2};
};

TEST_F(RelayTest, OneResyncPerLagThenTheRemainingEvents) {
  auto [events, first_rx] = rt::broadcast::channel<EventPtr>(4);
  // 64 slots are far more than the five envelopes expected, so the reading side cannot lag and
  // blur the result.
  auto stream = rt::broadcast::channel<Envelope>(64).first;
  auto out = stream.subscribe();
  auto in = events.subscribe();
  rt::ManualClock clock(*ftime::parse_rfc3339("2026-03-05T04:07:09.5Z"));
  // Ten events go into four slots before anyone reads: 1 to 6 are lost and 7 to 10 remain.
  for (int i = 1; i <= 10; ++i) publish_event(events, "market_data", {{"n", i}}, clock);
  { auto gone = std::move(events); }  // closes the channel once drained

  // Returns only because the source channel is closed; with a live sender the relay would go on
  // waiting for events.
  rt_.block_on(relay_module_events(std::move(in), stream));

  auto got = drain(out);
  // One resync for the six lost events together, then the four that were kept.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].at("event"), "resync_required");
  EXPECT_EQ(got[0].at("data"), nlohmann::json::object());
  // The relay creates this envelope itself and is not given the manual clock, so only the form of
  // the time can be checked.
  EXPECT_TRUE(got[0].at("ts").get<std::string>().ends_with("+00:00"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[1 + i].at("event"), "market_data");
    EXPECT_EQ(got[1 + i].at("data").at("n"), 7 + i);
    // The envelope keeps the module event's own publication time.
    EXPECT_EQ(got[1 + i].at("ts"), "2026-03-05T04:07:09.500+00:00");
  }
  // Pins the exact text sent to clients, with the keys in alphabetical order.
  EXPECT_EQ(foundation::json::write(got[1]),
            R"({"data":{"n":7},"event":"market_data","ts":"2026-03-05T04:07:09.500+00:00"})");
}

TEST_F(RelayTest, SendsWithoutClientsAreIgnored) {
  auto [events, first_rx] = rt::broadcast::channel<EventPtr>(8);
  auto stream = rt::broadcast::channel<Envelope>(8).first;  // nobody subscribed
  auto in = events.subscribe();
  publish_event(events, "order", {});
  { auto gone = std::move(events); }
  // The stream has no receiver, so the send finds nobody. The relay must take that as normal and
  // run on until its source closes.
  rt_.block_on(relay_module_events(std::move(in), stream));  // ends without failing
  SUCCEED();
}

class HubTest : public ::testing::Test {
 protected:
  // An otherwise empty state with its own cancellation token, new for each test, so epochs and
  // flags start from zero.
  app::ZerodhaState state_ = app::new_zerodha_state({}, {}, {}, rt::CancellationToken());
  rt::Runtime rt_{2};
};

TEST_F(HubTest, TradingSnapshotHasTheFixedOrderAndLatestWatermark) {
  auto hub = new_zerodha_event_hub(state_);
  auto snap = rt_.block_on(hub.snapshot(Channel::Trading));
  // The watermark comes last, after all the state it covers.
  EXPECT_EQ(names(snap),
            (std::vector<std::string>{"connection_status", "orders_snapshot", "position",
                                      "sync_status", "snapshot_watermark"}));
  EXPECT_EQ(foundation::json::write(snap[0].at("data")),
            R"({"connected":false,"status":"Disconnected"})");
  EXPECT_EQ(snap[1].at("data"), nlohmann::json::array());
  EXPECT_EQ(snap[2].at("data"), nlohmann::json::array());
  EXPECT_EQ(foundation::json::write(snap[3].at("data")),
            R"({"error":null,"synced":false,"synchronizing":false})");
  EXPECT_EQ(snap[4].at("data"), nlohmann::json::object());
  // The watermark's time must not lie before that of any other envelope. The times are parsed
  // first, because their fractions vary in length and would not compare correctly as text.
  const auto watermark = *ftime::parse_rfc3339(snap[4].at("ts").get<std::string>());
  for (const auto& e : snap) {
    EXPECT_LE(*ftime::parse_rfc3339(e.at("ts").get<std::string>()), watermark);
  }

  {
    // The scope releases the mutex before the next snapshot reads the same fields.
    std::lock_guard lk(state_.trading->mu);
    state_.trading->value.last_error = "Positions sync failed";
    state_.trading->value.synced = true;
  }
  state_.trading_connected->store(true);
  snap = rt_.block_on(hub.snapshot(Channel::Trading));
  EXPECT_EQ(snap[0].at("data").at("status"), "Connected");
  EXPECT_EQ(foundation::json::write(snap[3].at("data")),
            R"({"error":"Positions sync failed","synced":true,"synchronizing":false})");
}

TEST_F(HubTest, MarketSnapshotStartsWithItsFeedStatus) {
  auto hub = new_zerodha_event_hub(state_);
  state_.market_connected->store(true);
  auto snap = rt_.block_on(hub.snapshot(Channel::Market));
  // Stops the test here on an empty snapshot, since the element access below would be undefined.
  ASSERT_FALSE(snap.empty());
  EXPECT_EQ(snap[0].at("event"), "connection_status");
  EXPECT_EQ(snap[0].at("data").at("connected"), true);
}

TEST_F(HubTest, ConnectionStatusUpdatesTheTradingStateAndReachesItsChannel) {
  auto trading_rx = state_.trading_events.subscribe();
  auto market_rx = state_.market_events.subscribe();
  {
    std::lock_guard lk(state_.trading->mu);
    // Both flags are raised beforehand so that the connect can be seen to clear them.
    state_.trading->value.synced = true;
    state_.trading->value.pending_overflowed = true;
  }

  // Connecting starts a new synchronization: the epoch goes from 0 to 1 and what the previous
  // connection left behind is dropped. The disconnect below raises the epoch again, to 2, so each
  // of the two changes has its own number.
  publish_connection_status(state_, Feed::Trading, true);
  {
    std::lock_guard lk(state_.trading->mu);
    const auto& t = state_.trading->value;
    EXPECT_EQ(t.connection_epoch, 1u);
    EXPECT_TRUE(t.synchronizing);
    EXPECT_FALSE(t.synced);
    EXPECT_FALSE(t.pending_overflowed);
  }
  EXPECT_TRUE(state_.trading_connected->load());
  publish_connection_status(state_, Feed::Trading, false);
  {
    std::lock_guard lk(state_.trading->mu);
    const auto& t = state_.trading->value;
    EXPECT_EQ(t.connection_epoch, 2u);
    EXPECT_FALSE(t.synchronizing);
    EXPECT_FALSE(t.synced);
  }
  auto up = trading_rx.try_recv();
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)->event, "connection_status");
  EXPECT_EQ(foundation::json::write((*up)->data), R"({"connected":true,"status":"Connected"})");
  EXPECT_EQ((*trading_rx.try_recv())->data.at("connected"), false);
  // The trading statuses must not leak into the market channel; the same is checked the other way
  // round below.
  EXPECT_EQ(market_rx.try_recv().error().kind, Kind::Empty);

  publish_connection_status(state_, Feed::Market, true);
  EXPECT_TRUE(state_.market_connected->load());
  EXPECT_EQ((*market_rx.try_recv())->event, "connection_status");
  EXPECT_EQ(trading_rx.try_recv().error().kind, Kind::Empty);
  std::lock_guard lk(state_.trading->mu);
  EXPECT_EQ(state_.trading->value.connection_epoch, 2u);  // the market feed leaves it alone
}

}  // namespace
}  // namespace zerodha_backend::module_events
