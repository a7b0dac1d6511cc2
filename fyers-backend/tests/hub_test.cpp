// The Fyers event hub: the trading and market snapshots and the relays onto the outward streams.
#include "fyers-backend/src/lib/hub.h"

#include "broker-core/src/events/envelope.h"
#include "fyers-backend/src/market/chains.h"
#include "fyers-backend/src/state/publish.h"
#include "fyers-backend/tests/backend_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

using broker_core::events::Envelope;
using broker_core::events::EnvelopeReceiver;
using fyers_backend::lib::fyers_relay_events;
using fyers_backend::lib::fyers_socket_snapshot;
using fyers_backend::lib::fyers_spawn_event_relays;
using fyers_backend::lib::new_fyers_event_hub;
using nlohmann::json;

// Takes what is ready and stops at the first receive that yields nothing, so it does not wait.
// Events that arrive later need another call. The double dereference goes through the result and
// then through the handle it holds, and the JSON is copied out.
std::vector<json> drain(EnvelopeReceiver& rx) {
  std::vector<json> out;
  for (auto r = rx.try_recv(); r; r = rx.try_recv()) out.push_back(**r);
  return out;
}

// Each envelope without its stamp, as text.
std::vector<std::string> without_ts(const std::vector<json>& envelopes) {
  std::vector<std::string> out;
  // The loop variable is a copy, so erasing the stamp leaves the caller's envelopes whole for
  // later checks of "ts". The dump has its keys in sorted order, which is why "data" stands before
  // "event" in the expected texts.
  for (auto e : envelopes) {
    e.erase("ts");
    out.push_back(e.dump());
  }
  return out;
}

class FyersHubTest : public FyersRig {
 protected:
  std::vector<json> snapshot(std::uint8_t stream) {
    return rt_.block_on(fyers_socket_snapshot(state_, stream));
  }
};

TEST_F(FyersHubTest, AnEmptyBookGivesTheFourTradingEnvelopes) {
  const auto got = snapshot(broker_core::events::Stream::Trading);
  EXPECT_EQ(
      without_ts(got),
      (std::vector<std::string>{
          R"({"data":{},"event":"snapshot_watermark"})", R"({"data":[],"event":"orders_snapshot"})",
          R"({"data":{"positions":[],"revision":0},"event":"position"})",
          R"({"data":{"error":null,"synced":false,"synchronizing":true},"event":"sync_status"})"}));
  // The stamp is a fixed time and not the time of the run, so it can be compared as exact text.
  for (const auto& e : got) EXPECT_EQ(e.at("ts"), "2026-03-05T04:00:00+00:00");
}

TEST_F(FyersHubTest, TheTradingSnapshotIsTheBookOrdersAscendingByIdAndAnyStreamButZeroIsTrading) {
  {
    // The braces give the mutex back before the snapshots below are built, so a snapshot that
    // takes the same mutex cannot be blocked by the test itself.
    std::lock_guard lock(state().trading_mu);
    auto& book = state().trading;
    // The higher id goes in first, so the ascending order expected below cannot come from the
    // order of insertion.
    book.orders["26030500002"] = shared({{"order_id", "26030500002"}, {"status", "OPEN"}});
    book.orders["26030500001"] = shared({{"order_id", "26030500001"}, {"status", "COMPLETE"}});
    book.positions = {{{"quantity", 75}, {"tradingsymbol", "NSE:NIFTY26MAR22000CE"}}};
    book.positions_revision = 7;
    // Only this flag is set, yet both status fields change: "synced" becomes true and
    // "synchronizing" becomes false, the reverse of the empty book.
    book.synced = true;
  }
  // Stream 0 is the market. The values 1, 2 and 255 must give the same four envelopes, so an
  // unknown number falls back to trading and is not refused.
  for (std::uint8_t stream : {1, 2, 255}) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(
        without_ts(snapshot(stream)),
        (std::vector<std::string>{
            R"({"data":{},"event":"snapshot_watermark"})",
            R"({"data":[{"order_id":"26030500001","status":"COMPLETE"},{"order_id":"26030500002","status":"OPEN"}],"event":"orders_snapshot"})",
            R"({"data":{"positions":[{"quantity":75,"tradingsymbol":"NSE:NIFTY26MAR22000CE"}],"revision":7},"event":"position"})",
            R"({"data":{"error":null,"synced":true,"synchronizing":false},"event":"sync_status"})"}));
  }
}

TEST_F(FyersHubTest, TheMarketSnapshotIsTheChainSnapshots) {
  EXPECT_TRUE(snapshot(broker_core::events::Stream::Market).empty());
  // Two records for one strike and expiry, told apart by the "PE" of the second. They belong to
  // the chain that the subscription below names by underlying and expiry, and they still make a
  // single snapshot.
  install_catalog({option_record(11, "NIFTY", "2026-03-10", 22000.0),
                   option_record(21, "NIFTY", "2026-03-10", 22000.0, "PE")});
  {
    std::lock_guard lock(state().chain_subscriptions_mu);
    state().chain_subscriptions = {{{"expiry", "2026-03-10"}, {"underlying", "NIFTY"}}};
  }
  // From here the snapshots go through the hub and not through the direct call, which shows that
  // the hub passes the stream number on: 0 gives the chains and 1 the four trading envelopes.
  auto hub = new_fyers_event_hub(state_);
  const auto market = rt_.block_on(hub.snapshot(0));
  ASSERT_EQ(market.size(), 1u);
  EXPECT_EQ(market[0].at("event"), "option_chain_snapshot");
  EXPECT_EQ(market[0].at("data").at("expiry"), "2026-03-10");
  // Whole envelopes are compared, stamps included. That works only because both are built under
  // the same fixed clock.
  EXPECT_EQ(market, fyers_backend::market::fyers_build_chain_snapshots(state()));
  EXPECT_EQ(rt_.block_on(hub.snapshot(1)).size(), 4u);
}

TEST_F(FyersHubTest, ALaggingRelaySendsOneResyncPerLagThenTheKeptEvents) {
  // The channel keeps four events. Ten are published before the relay reads, so 1 to 6 are lost
  // and 7 to 10 remain: one resync envelope for the whole gap, then the four kept events.
  auto channel = broker_core::events::new_module_channel(4);
  // This channel has room for far more than the five envelopes expected, so the receiver of the
  // test does not lag as well.
  auto out = rt::broadcast::channel<Envelope>(64).first;
  auto rx = out.subscribe();
  // Subscribed before the first publish, so the overrun happens on this receiver while the relay
  // is not running yet.
  auto in = channel.subscribe();
  for (int i = 1; i <= 10; ++i) {
    broker_core::events::publish_event(channel, "order", {{"n", i}}, *wall_);
  }
  { auto gone = std::move(channel); }  // the relay ends once it has forwarded what is left
  // This call returns only because the sender was destroyed above. With a live sender the relay
  // would go on waiting for the next event and the test would hang.
  rt_.block_on(fyers_relay_events(std::move(in), out));
  const auto got = drain(rx);
  EXPECT_EQ(without_ts(got),
            (std::vector<std::string>{
                R"({"data":{},"event":"resync_required"})", R"({"data":{"n":7},"event":"order"})",
                R"({"data":{"n":8},"event":"order"})", R"({"data":{"n":9},"event":"order"})",
                R"({"data":{"n":10},"event":"order"})"}));
  EXPECT_EQ(got[1].at("ts"), "2026-03-05T04:00:00+00:00");  // the event's own stamp
}

TEST_F(FyersHubTest, TheRelaysCarryEachStreamUnchangedAndDropEventsWhileNoClientListens) {
  auto hub = new_fyers_event_hub(state_);
  auto relays = fyers_spawn_event_relays(tasks_, rt_.executor(), state(), hub);
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(tasks_.running(), (std::vector<std::string>{"market relay", "trading relay"}));
  // Nobody listens: dropped without error, and the relays keep running.
  fyers_backend::state::fyers_publish_event(state(), fyers_backend::state::FyersStream::Trading,
                                            "order", {{"order_id", "lost"}});
  // Gives the relay time to take the event and drop it while there is no subscriber. If the test
  // subscribed sooner, the "lost" order could still arrive and spoil the exact comparison below.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(relays[1].is_finished());
  // Both subscriptions come before the next publishes, since an event sent while nobody listens is
  // gone for good.
  auto market = hub.market.subscribe();
  auto trading = hub.trading.subscribe();
  fyers_backend::state::fyers_publish_event(state(), fyers_backend::state::FyersStream::Trading,
                                            "order", {{"order_id", "26030500001"}});
  fyers_backend::state::fyers_publish_event(state(), fyers_backend::state::FyersStream::Market,
                                            "spot_update", {{"last_price", 22001.5}});
  std::vector<json> got_trading;
  std::vector<json> got_market;
  // The relays run on the executor, so the events arrive some time after the publish. Each poll
  // empties the receivers, so the results are gathered in lists that outlive one attempt, and the
  // wait ends once both streams have delivered.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : drain(trading)) got_trading.push_back(std::move(e));
    for (auto& e : drain(market)) got_market.push_back(std::move(e));
    return !got_trading.empty() && !got_market.empty();
  }));
  // Exactly one order is expected: a subscriber does not get the events from before its
  // subscription.
  EXPECT_EQ(without_ts(got_trading),
            (std::vector<std::string>{R"({"data":{"order_id":"26030500001"},"event":"order"})"}));
  EXPECT_EQ(without_ts(got_market),
            (std::vector<std::string>{R"({"data":{"last_price":22001.5},"event":"spot_update"})"}));
}

}  // namespace
}  // namespace fyers_test
