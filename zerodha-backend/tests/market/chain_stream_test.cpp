// The option chain over the real ticker path: the fake ticker's binary frames through the market
// socket worker, the decoder and the fan-out, with the desired token set rebuilt and streamed
// when an index tick centres the followed chain.
#include "zerodha-backend/src/market/fanout.h"

#include "zerodha-backend/src/market/pins.h"
#include "zerodha-backend/src/market/workers.h"
#include "zerodha-backend/tests/kite/kite_test_support.h"
#include "zerodha-backend/tests/market/chain_test_support.h"
#include "zerodha-backend/tests/market/stream_test_support.h"

#include <gtest/gtest.h>

namespace zerodha_backend::market {
namespace {

using namespace chain_testing;
using namespace stream_testing;
using ::testing::fakes::kite::FullPacket;
using ::testing::fakes::kite::IndexFullPacket;

// The tokens the ticker streams in full mode.
std::set<std::uint32_t> subscribed(const FakeTicker& ticker) {
  std::set<std::uint32_t> out;
  for (const auto& [token, mode] : ticker.subscriptions()) {
    if (mode == ::testing::fakes::kite::TickerMode::Full) out.insert(token);
  }
  return out;
}

TEST(ChainStream, IndexTickCentresTheChainAndOptionTicksStreamDeltas) {
  StreamRig rig;
  {
    std::unique_lock lk(rig.state.instruments->mu);
    rig.state.instruments->value = test_master();
  }
  rig.state.market_data = rig.context.market_data;
  rig.state.chain->rate = 0.06;
  // The time to expiry is measured on the fixture's date (quotes stay on the real clock).
  rig.state.clock = std::make_shared<rt::ManualClock>(test_now());
  rig.context.services = with_chain_services(default_stream_services());
  {
    std::shared_lock master(rig.state.instruments->mu);
    std::lock_guard lk(rig.state.subscriptions->mu);
    ASSERT_TRUE(apply_selections(rig.state.subscriptions->value, {nifty()},
                                 rig.state.instruments->value, {})
                    .has_value());
  }
  rig.log_in();
  kite_testing::ScopedTask<void> workers(
      rig.runtime, rt::spawn(rig.runtime.executor(), start_broker_workers(rig.state, rig.context)));

  // Waiting for its spot, the chain streams only the indices.
  ASSERT_TRUE(eventually([&] {
    return subscribed(rig.ticker) == std::set<std::uint32_t>{kNiftyIndex, kBankIndex};
  }));
  IndexFullPacket spot;
  spot.quote.token = kNiftyIndex;
  spot.quote.last_price = 2205000;  // 22,050.00
  ASSERT_EQ(rig.ticker.stream({}, std::span<const IndexFullPacket>(&spot, 1)), 1u);
  ASSERT_TRUE(rig.market_events.wait_for("option_chain_snapshot"));
  // Centred on 22,050: every strike of the expiry, both legs.
  ASSERT_TRUE(eventually([&] { return subscribed(rig.ticker).size() == 2 + 14; }));

  FullPacket call;
  call.quote.token = leg_token(kNear, 22050, false);
  call.quote.last_price = 8000;  // 80.00
  call.oi = 125000;
  ASSERT_EQ(rig.ticker.stream(std::span<const FullPacket>(&call, 1)), 1u);
  ASSERT_TRUE(rig.market_events.wait_for("oi_update"));
  const auto deltas = rig.market_events.named("option_chain_delta");
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].data["instrument_id"], call.quote.token);
  EXPECT_EQ(deltas[0].data["price"], 80.0);
  EXPECT_EQ(deltas[0].data["strike"], 22050.0);
  // The spot is fresh and the rate set: the leg's own price gives its Greeks.
  ASSERT_TRUE(deltas[0].data["greeks"].is_object());
  EXPECT_EQ(rig.market_events.named("oi_update")[0].data["open_interest"], 125000);
  const auto spots = rig.market_events.named("spot_update");
  ASSERT_FALSE(spots.empty());
  EXPECT_EQ(spots[0].data, (nlohmann::json{{"index", "NIFTY"}, {"spot", 22050.0}}));

  // A shutdown stops the workers and their sessions.
  rig.state.token.cancel();
  ASSERT_TRUE(eventually([&] { return workers.handle().is_finished(); }));
}

}  // namespace
}  // namespace zerodha_backend::market
