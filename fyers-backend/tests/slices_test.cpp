// Batch admission and freeze-limit slicing: the body's account and size, the instruments that
// cannot be traded, each leg's slice limit, and the batch's cap of 1000 slices.
#include "fyers-backend/src/execution/slices.h"

#include "fyers-backend/src/state/reconcile.h"
#include "fyers-backend/tests/trading_rig.h"

#include <gtest/gtest.h>

#include <memory>

namespace fyers_test {
namespace {

using fyers_backend::execution::fyers_batch_orders;
using fyers_backend::execution::fyers_check_tradable;
using fyers_backend::execution::fyers_slice_leg;
using fyers_backend::execution::OrderSlice;
using fyers_backend::execution::ValidatedOrder;
using nlohmann::json;

// Covers a count outside the range and also an "orders" value that is absent or not an array.
constexpr std::string_view kBatchSize = "An order batch must contain 1\u20131000 orders";

// Empty objects will do as legs here, since admission counts them without reading what is inside.
json legs(std::size_t n) {
  return json(std::vector<json>(n, json::object()));
}

// The lot size of 75 fixes the arithmetic in the tests below: slice sizes come out as multiples of
// 75.
ValidatedOrder leg_of(std::int64_t quantity) {
  ValidatedOrder leg;
  leg.quantity = quantity;
  leg.transaction_type = "BUY";
  leg.order_type = "LIMIT";
  leg.lot_size = 75;
  return leg;
}

// The record as a slice holds it.
std::shared_ptr<const fyers_backend::market::Instrument> shared(
    const fyers_backend::market::Instrument& record) {
  // Copies the record, so a test may change its own record afterwards without altering slices that
  // were already cut.
  return std::make_shared<const fyers_backend::market::Instrument>(record);
}

std::vector<std::int64_t> quantities(const std::vector<OrderSlice>& slices) {
  std::vector<std::int64_t> out;
  for (const auto& s : slices) out.push_back(s.leg.quantity);
  return out;
}

// client_id may be absent or null; a string or a number there is refused.
TEST(FyersBatchAdmission, TheAccountAndTheNumberOfLegs) {
  struct Case {
    std::string name;
    json body;
    std::string error;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"client_id null", json{{"client_id", nullptr}, {"orders", legs(1)}}, ""},
      {"1000 legs", json{{"orders", legs(1000)}}, ""},
      {"own client id", json{{"client_id", "XY01234"}, {"orders", legs(1)}},
       "Only the authenticated Fyers client account is supported"},
      // Refused before a leg is looked at, even when the legs are wrong too.
      {"client id and no legs", json{{"client_id", 7}, {"orders", 3}},
       "Only the authenticated Fyers client account is supported"},
      {"1001 legs", json{{"orders", legs(1001)}}, std::string(kBatchSize)},
      {"no legs", json{{"orders", json::array()}}, std::string(kBatchSize)},
      {"orders missing", json::object(), std::string(kBatchSize)},
      {"orders an object", json{{"orders", json::object()}}, std::string(kBatchSize)},
      {"body an array", json::array({json::object()}), std::string(kBatchSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto admitted = fyers_batch_orders(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(admitted) << admitted.error();
      // Compares addresses: the result points at the legs inside the caller's body, not at a copy,
      // so the body must outlive it.
      EXPECT_EQ(*admitted, &c.body.at("orders"));
    } else {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error(), c.error);
    }
  }
}

TEST(FyersBatchAdmission, InactiveAndIndexInstrumentsAreNotTraded) {
  auto record = option_record(40001, "NIFTY", "2026-03-26", 22000);
  EXPECT_TRUE(fyers_check_tradable(record));
  record.active = false;
  EXPECT_EQ(fyers_check_tradable(record).error(), "Fyers instrument is not active for trading");
  // Made active again, so the index rule is the one thing this record still breaks.
  record.active = true;
  record.segment = "IDX_I";
  EXPECT_EQ(fyers_check_tradable(record).error(), "An index cannot be traded directly");
}

TEST(FyersSliceLeg, TheLimitIsTheSmallerFreezeInWholeLots) {
  struct Case {
    std::string name;
    std::int64_t quantity;
    std::optional<std::map<std::string, std::int64_t>> freeze_limits;
    std::optional<std::int64_t> freeze;
    std::vector<std::int64_t> want;
  };
  // The limit is the smaller freeze rounded down to whole lots: 1000 / 75 is 13 lots, so 975, and
  // 1800 splits into 975 + 825. With 1800 configured and 1000 on the instrument, 1000 wins and
  // 3600 becomes three slices of 975 and one of 675. A limit configured for BANKNIFTY does not
  // touch a NIFTY leg, and with no limit the leg stays whole.
  const std::vector<Case> cases = {
      {"instrument freeze", 1800, std::nullopt, 1000, {975, 825}},
      {"configured limit",
       3600,
       std::map<std::string, std::int64_t>{{"NIFTY", 1800}},
       std::nullopt,
       {1800, 1800}},
      {"the smaller of both",
       3600,
       std::map<std::string, std::int64_t>{{"NIFTY", 1800}},
       1000,
       {975, 975, 975, 675}},
      {"another underlying's limit",
       150,
       std::map<std::string, std::int64_t>{{"BANKNIFTY", 75}},
       std::nullopt,
       {150}},
      {"no limit", 1800, std::nullopt, std::nullopt, {1800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = option_record(40001, "NIFTY", "2026-03-26", 22000);
    record.freeze = c.freeze;
    auto leg = leg_of(c.quantity);
    leg.freeze_limits = c.freeze_limits;
    std::vector<OrderSlice> slices;
    ASSERT_TRUE(fyers_slice_leg(leg, shared(record), 4, slices));
    EXPECT_EQ(quantities(slices), c.want);
    for (std::size_t i = 0; i < slices.size(); ++i) {
      // source_index is the caller's leg number, passed through unchanged (4 here), while
      // slice_index restarts at 0 for each leg. Together they lead from a slice back to its leg.
      EXPECT_EQ(slices[i].source_index, 4u);
      EXPECT_EQ(slices[i].slice_index, i);
      EXPECT_EQ(*slices[i].instrument, record);
    }
  }
}

// The slices are 975 and 825. The disclosed 900 fits in the first and is cut to 825 in the second,
// since a slice cannot disclose more than it holds.
TEST(FyersSliceLeg, TheDisclosedQuantityIsCappedToEachSlice) {
  auto record = option_record(40001, "NIFTY", "2026-03-26", 22000);
  record.freeze = 1000;
  auto leg = leg_of(1800);
  leg.disclosed_quantity = 900;
  std::vector<OrderSlice> slices;
  ASSERT_TRUE(fyers_slice_leg(leg, shared(record), 0, slices));
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].leg.disclosed_quantity, 900);
  EXPECT_EQ(slices[1].leg.disclosed_quantity, 825);
}

TEST(FyersSliceLeg, AFreezeBelowOneLotOrPastTheBatchCapAddsNothing) {
  auto record = option_record(40001, "NIFTY", "2026-03-26", 22000);
  auto leg = leg_of(150);
  // 50 rounds down to zero lots of 75. That would leave a slice size of zero, so the leg is
  // refused instead.
  leg.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 50}};
  std::vector<OrderSlice> slices;
  const auto below = fyers_slice_leg(leg, shared(record), 0, slices);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), "Freeze limit must allow at least one lot");
  EXPECT_TRUE(slices.empty());

  // 999 slices of one leg, then a leg of two slices: the 1001st is refused and none is added.
  record.freeze = 75;
  // The same vector is passed to each call, because the cap counts the slices earlier legs have
  // put there. A freeze of 75 makes each slice one lot, so 999 lots give 999 slices.
  ASSERT_TRUE(fyers_slice_leg(leg_of(999 * 75), shared(record), 0, slices));
  ASSERT_EQ(slices.size(), 999u);
  const auto over = fyers_slice_leg(leg_of(150), shared(record), 1, slices);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Order batch exceeds 1,000 slices");
  EXPECT_EQ(slices.size(), 999u);
  // One more lot reaches exactly 1000, which is allowed. It also shows that the refused leg left
  // its place free.
  ASSERT_TRUE(fyers_slice_leg(leg_of(75), shared(record), 1, slices));
  EXPECT_EQ(slices.size(), 1000u);
}

}  // namespace
}  // namespace fyers_test

namespace fyers_test {
namespace {

using fyers_backend::execution::fyers_prepare_order_batch;
using fyers_backend::execution::fyers_price_protected_leg;

TEST(FyersPriceProtectedLeg, TheBandEdgeOnTheTickGrid) {
  struct Case {
    std::string name;
    std::string side;
    std::string type;
    std::optional<double> percent;
    double last;
    double tick;
    std::string want_type;
    double want_price;
  };
  // A buy goes up from the last price and rounds up to the tick: 101 plus 1% is 102.01, so 102.5.
  // A sell goes down and rounds down: 99.99 becomes 99.5. With a tick of 0.05, 11 plus 10% is
  // 12.1, exactly 242 ticks, and floating-point error must not push it on to 12.15. A percentage
  // of -1 or none leaves a market leg as it was, and a limit leg keeps its own price.
  const std::vector<Case> cases = {
      {"buy market", "BUY", "MARKET", 1.0, 101.0, 0.5, "LIMIT", 102.5},
      {"sell market", "SELL", "MARKET", 1.0, 101.0, 0.5, "LIMIT", 99.5},
      {"buy stop", "BUY", "SL-M", 1.0, 101.0, 0.5, "SL", 102.5},
      {"a whole quotient stays", "BUY", "MARKET", 10.0, 11.0, 0.05, "LIMIT", 12.1},
      {"protection -1", "BUY", "MARKET", -1.0, 101.0, 0.5, "MARKET", 0.0},
      {"no protection", "BUY", "MARKET", std::nullopt, 101.0, 0.5, "MARKET", 0.0},
      {"a limit leg", "BUY", "LIMIT", 1.0, 101.0, 0.5, "LIMIT", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leg = leg_of(75);
    leg.transaction_type = c.side;
    leg.order_type = c.type;
    leg.market_protection = c.percent;
    fyers_price_protected_leg(leg, c.last, c.tick);
    EXPECT_EQ(leg.order_type, c.want_type);
    EXPECT_EQ(leg.price, c.want_price);
    // Pricing changes the type and the price but leaves the requested percentage on the leg.
    EXPECT_EQ(leg.market_protection, c.percent);
  }
}

// Runs the whole preparation against the rig's state and fake broker, from a JSON body to priced
// slices. The helpers build the legs, store a quote and count the calls that could change orders.
class FyersPrepareBatch : public TradingRig {
 protected:
  static json leg(json extra = json::object()) {
    json out{{"exchange", "NFO"},        {"instrument_token", 101}, {"order_type", "LIMIT"},
             {"price", 100.0},           {"product", "NRML"},       {"quantity", 1800},
             {"transaction_type", "BUY"}};
    // Fields in extra replace the defaults of the same name, so a test names just what differs.
    // The default 1800 is cut into two slices, 975 and 825, which the slice counts below rely on.
    out.update(extra);
    return out;
  }
  void quote(double last) {
    broker_core::market::Tick tick;
    tick.instrument_token = 101;
    tick.last_price = last;
    // The quote store is shared with the code under test, so it is written under its own mutex.
    std::lock_guard lock(state().quotes_mu);
    state().quotes.store_tick(tick);
  }
  std::expected<fyers_backend::execution::FyersPreparedBatch, std::string> prepare(json body) {
    return rt_.block_on(fyers_prepare_order_batch(state_, std::move(body)));
  }
  std::size_t mutations() const {
    std::size_t n = 0;
    // A GET merely reads, so any other method counts as an attempt to change something at the
    // broker.
    for (const auto& call : fake_.rest_calls()) n += call.method != "GET" ? 1 : 0;
    return n;
  }
};

TEST_F(FyersPrepareBatch, LegsBecomeSlicesUnderTheHeldLock) {
  const auto prepared = prepare(
      json{{"cancel_all_orders_first", true}, {"orders", {leg(), leg({{"quantity", 75}})}}});
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->slices.size(), 3u);
  EXPECT_EQ(prepared->slices[0].leg.quantity, 975);
  EXPECT_EQ(prepared->slices[1].leg.quantity, 825);
  EXPECT_EQ(prepared->slices[2].source_index, 1u);
  EXPECT_TRUE(prepared->cancel_all_orders_first);
  EXPECT_NE(prepared->session_generation, 0u);
  // The lock is still held once preparation has succeeded, so other work that needs it cannot slip
  // in before the batch is sent.
  EXPECT_TRUE(state().execution_lock.is_locked());
  // cancel_all_orders_first is carried along as a flag; preparing the batch sends no cancel.
  EXPECT_EQ(mutations(), 0u);
}

TEST_F(FyersPrepareBatch, AProtectedLegIsPricedFromAFreshQuote) {
  quote(101.0);
  const auto prepared =
      prepare(json{{"orders",
                    {leg({{"order_type", "MARKET"}, {"price", 0}, {"market_protection_pct", 1}}),
                     leg({{"order_type", "MARKET"},
                          {"price", 0},
                          {"market_protection_pct", -1},
                          {"quantity", 75}})}}});
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->slices.size(), 3u);
  EXPECT_EQ(prepared->slices[0].leg.order_type, "LIMIT");
  EXPECT_EQ(prepared->slices[0].leg.price, 102.5);
  EXPECT_EQ(prepared->slices[2].leg.order_type, "MARKET");
  EXPECT_EQ(prepared->slices[2].leg.price, 0.0);
}

// Each failure ends the whole batch with its text; nothing reaches Fyers.
TEST_F(FyersPrepareBatch, OneBadLegStopsTheBatch) {
  struct Case {
    std::string name;
    json second;
    std::string text;
  };
  // These are second legs placed behind a good one, so the batch must fail even after a leg has
  // passed. A quantity of 100 is not a multiple of 75. This test stores no quote, so the protected
  // market leg has no fresh price. In the last row the good leg gives 2 slices and 1000 x 975
  // gives 1000 more, above the cap.
  const std::vector<Case> cases = {
      {"unreadable", json{{"quantity", "many"}}, "Invalid canonical Fyers order"},
      {"unknown instrument", leg({{"instrument_token", 999}}),
       "Fyers instrument is absent from the current catalog"},
      {"an index", leg({{"instrument_token", 102}}), "An index cannot be traded directly"},
      {"refused by the validator", leg({{"quantity", 100}}),
       "Quantity must be a positive multiple of the instrument lot size"},
      {"stale quote", leg({{"order_type", "MARKET"}, {"price", 0}, {"market_protection_pct", 1}}),
       "A fresh Fyers quote is required for market protection"},
      {"freeze below a lot", leg({{"freeze_limits", {{"NIFTY", 50}}}}),
       "Freeze limit must allow at least one lot"},
      {"too many slices", leg({{"quantity", 1000 * 975}}), "Order batch exceeds 1,000 slices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prepared = prepare(json{{"orders", {leg(), c.second}}});
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), c.text);
    // A failure must release the execution lock; left held, it would block the next batch.
    EXPECT_FALSE(state().execution_lock.is_locked());
  }
  EXPECT_EQ(mutations(), 0u);
}

// With the rig ready, the account rule answers. Once the feed is marked down, the readiness text
// comes first, although this body also names a client and has no orders.
TEST_F(FyersPrepareBatch, TheGateAndTheAccountComeBeforeAnyLeg) {
  EXPECT_EQ(prepare(json{{"client_id", "XY01234"}, {"orders", {leg()}}}).error(),
            "Only the authenticated Fyers client account is supported");
  state().market_feed_live.store(false);
  EXPECT_EQ(prepare(json{{"client_id", "XY01234"}}).error(),
            "Wait for Fyers feeds, data subscription and position/order reconciliation before "
            "trading.");
}

}  // namespace
}  // namespace fyers_test
