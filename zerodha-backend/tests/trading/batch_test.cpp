// The order batch against the fake Kite, scripted per placement: refusals, slicing and its
// sending order, the pause between the sides, market protection, margin retries at once and
// after an acknowledgement, exits capped by the position, the refusal after an unknown outcome,
// the cancellations before exits, and a batch that outlives its HTTP request.
#include "zerodha-backend/src/trading/execution/batch.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/src/trading/execution/limits.h"
#include "zerodha-backend/src/trading/ledger.h"
#include "zerodha-backend/tests/trading/execution_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerodha_backend::trading::execution {
namespace {

using namespace execution_testing;
using ::testing::ElementsAre;
using ::testing::fakes::kite::KiteFault;

// Used for the slice whose outcome is unknown, for slices held back because of it, and as the
// error of a later request.
constexpr const char* kUnknownText = "Order outcome unknown; reconcile orders before retrying";
constexpr const char* kMarginMessage =
    "Insufficient funds. Required margin is 95417.84 but available margin is 74251.80.";

// The kind of refusal that the batch answers with smaller quantities. Compare the InputException
// further down, which is not retried.
KiteFault margin_refusal() {
  return KiteFault::envelope(400, "MarginException", kMarginMessage);
}

// Each test has a fresh rig. Its list of placements grows through the whole test, so counts and
// quantities checked late in a test include the orders of its earlier batches.
struct BatchTest : ::testing::Test {
  BatchRig rig;

  // Source and slice index of each result, in the order of the results, so a test can compare the
  // sending order in one go.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> indexes(const BatchOutcome& o) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& r : o.results) out.emplace_back(r.source_index, r.slice_index);
    return out;
  }
  // One form field across all placements in the order they were sent. A field that was not sent
  // reads "<absent>".
  std::vector<std::string> placed_field(std::string_view key) {
    std::vector<std::string> out;
    for (const auto& f : rig.placements()) out.push_back(BatchRig::field(f, key));
    return out;
  }
};

// A price no exchange takes (1e300 is a finite double) is refused before anything reaches Kite.
TEST_F(BatchTest, APricePastTheBoundNeverReachesKite) {
  OrderIntent huge = leg("BUY", 75);
  huge.order_type = "LIMIT";
  huge.price = 1e300;
  auto reply = rig.kite.run(place_order_batch(rig.state, batch({huge})));
  auto body = foundation::json::parse_ordered(reply.body);
  ASSERT_TRUE(body.has_value());
  // The refusal is listed as the result of the leg; the request as a whole still gets a reply with
  // data.
  const auto& results = (*body)["data"]["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["state"], "rejected");
  EXPECT_EQ(results[0]["error"], "Price must be finite and at most 10000000");
  EXPECT_TRUE(rig.placements().empty());
}

// Of legs 0 to 3, leg 1 has 100 units where the lot is 75 and leg 3 has an unknown instrument.
// Both are listed before anything sent, so the source indexes read 1, 3, 0, 2.
TEST_F(BatchTest, TheReplyListsLegFailuresFirstThenTheSlices) {
  OrderIntent unknown = leg("BUY", 75);
  unknown.instrument_token = 1;
  PlaceOrders request =
      batch({leg("BUY", 75), leg("BUY", 100), leg("BUY", 75, kNiftyPut), unknown});
  auto reply = rig.kite.run(place_order_batch(rig.state, request));
  ASSERT_EQ(reply.status, 200);
  auto body = foundation::json::parse_ordered(reply.body);
  ASSERT_TRUE(body.has_value());
  const auto& results = (*body)["data"]["results"];
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["source_index"], 1);
  EXPECT_EQ(results[0]["state"], "rejected");
  EXPECT_EQ(results[0]["error"], "Quantity must be a positive multiple of the instrument lot size");
  EXPECT_EQ(results[0]["quantity"], 100);
  EXPECT_EQ(results[1]["source_index"], 3);
  EXPECT_EQ(results[1]["error"], "Instrument is absent from the master");
  EXPECT_EQ(results[2]["source_index"], 0);
  EXPECT_EQ(results[3]["source_index"], 2);
  EXPECT_EQ(results[2]["order_id"], results[2]["appOrderID"]);
  EXPECT_EQ((*body)["message"], "2 accepted, 2 failed or uncertain");
  // The error at the top repeats the first failure in the list.
  EXPECT_EQ((*body)["error"], "Quantity must be a positive multiple of the instrument lot size");
  EXPECT_EQ((*body)["data"]["total"], 4);
  EXPECT_EQ((*body)["order_ids"].size(), 2u);
  std::vector<std::string> keys;
  // The body was parsed with its key order kept, so this checks the order of the keys in the reply
  // and not just their presence.
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("success", "data", "order_ids", "message", "error"));
  EXPECT_EQ(rig.placements().size(), 2u);
}

TEST_F(BatchTest, RequestRefusalsEndItBeforeAnythingIsSent) {
  auto none = rig.kite.run(place_order_batch(rig.state, batch({})));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(foundation::json::parse(none.body)->at("error"),
            "A batch must contain between 1 and 100 order legs");
  // One leg past the upper limit; the empty batch above is one short of the lower.
  std::vector<OrderIntent> legs(101, leg("BUY", 75));
  EXPECT_EQ(rig.run(batch(legs)).error(),
            ApiError::input("A batch must contain between 1 and 100 order legs"));

  PlaceOrders other = batch({leg("BUY", 75)});
  other.client_id = "ZZ9999";
  EXPECT_EQ(rig.run(other).error(),
            ApiError::input("Client ID does not match the authenticated account"));
  other.client_id = "AB1234";  // the fake's user
  EXPECT_TRUE(rig.run(other).has_value());

  // 250 + 160 slices.
  OrderIntent a = leg("BUY", 250, kSbin);
  // With a freeze limit of 1, each unit becomes a slice of its own. Either leg alone stays below
  // 400 slices, but together they make 410, so the limit is on the batch and not on the leg.
  a.freeze_limits = std::map<std::string, std::int64_t>{{"SBIN", 1}};
  OrderIntent b = leg("BUY", 160, kSbin);
  b.freeze_limits = a.freeze_limits;
  EXPECT_EQ(rig.run(batch({a, b})).error(),
            ApiError::input("A batch may contain at most 400 local slices"));

  // Comes last because the feed stays disconnected for the rest of the test.
  rig.state.trading_connected->store(false);
  EXPECT_EQ(rig.run(batch({leg("BUY", 75)})).error(),
            ApiError::sync("Trading feed must be connected and positions synchronized for the "
                           "current session before placing orders"));
  // The one placement is from the batch with the matching client ID. None of the refused requests
  // added another.
  EXPECT_EQ(rig.placements().size(), 1u);
}

// Exactly the largest batch allowed. The quantities 1 to 100 differ, so each placement can be
// matched to its leg and a swapped pair would show.
TEST_F(BatchTest, AHundredLegsArePlacedInOrder) {
  std::vector<OrderIntent> legs;
  for (int i = 0; i < 100; ++i) legs.push_back(leg("BUY", 1 + i, kSbin));
  auto done = rig.run(batch(legs));
  ASSERT_TRUE(done.has_value()) << kite_testing::describe(done.error());
  EXPECT_EQ(done->succeeded, 100u);
  const auto quantities = rig.placed_quantities();
  ASSERT_EQ(quantities.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(quantities[i], std::to_string(1 + i));
  std::lock_guard lk(rig.state.placement_ledger->mu);
  EXPECT_EQ(rig.state.placement_ledger->value.acknowledged.size(), 100u);
}

// Slices go out in rounds, one from each leg that has any left. Leg 0 gives 75, 75, 75 and leg 1 a
// single 75. Leg 2 may not pass 1000, and the largest whole number of 75-unit lots below that is
// 975, which leaves 825. The rounds are therefore 75, 75, 975, then 75, 825, then 75.
TEST_F(BatchTest, SlicesAtTheFreezeLimitInterleavedAcrossLegs) {
  OrderIntent big = leg("SELL", 1800);
  big.disclosed_quantity = 150;
  big.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 1000}};
  OrderIntent small = leg("SELL", 75, kNiftyPut);
  OrderIntent three = leg("SELL", 225, kSbin);
  three.freeze_limits = std::map<std::string, std::int64_t>{{"SBIN", 75}};
  auto done = rig.run(batch({three, small, big}));
  ASSERT_TRUE(done.has_value());
  EXPECT_THAT(indexes(*done), ElementsAre(std::pair<std::uint64_t, std::uint64_t>{0, 0},
                                          std::pair<std::uint64_t, std::uint64_t>{1, 0},
                                          std::pair<std::uint64_t, std::uint64_t>{2, 0},
                                          std::pair<std::uint64_t, std::uint64_t>{0, 1},
                                          std::pair<std::uint64_t, std::uint64_t>{2, 1},
                                          std::pair<std::uint64_t, std::uint64_t>{0, 2}));
  EXPECT_EQ(rig.placed_quantities(),
            (std::vector<std::string>{"75", "75", "975", "75", "825", "75"}));
  // The slices of a divided leg carry 0, even those of leg 2, whose intent discloses 150. Leg 1 is
  // not divided and sends no such field.
  EXPECT_EQ(placed_field("disclosed_quantity"),
            (std::vector<std::string>{"0", "<absent>", "0", "0", "0", "0"}));
}

// The sell leg comes first in the request, but the buy is sent first and the sell follows 150 ms
// later on the test's clock.
TEST_F(BatchTest, BuySlicesGoFirstThenAPauseThenSellSlices) {
  auto handle = rig.spawn(batch({leg("SELL", 75), leg("BUY", 75, kNiftyPut)}));
  kite_testing::ScopedTask<std::expected<BatchOutcome, ApiError>> guard(rig.kite.runtime, handle);
  // Waiting for the sleeper makes sure that the pause has begun before the clock is moved.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1, 10000ms));
  EXPECT_THAT(placed_field("transaction_type"), ElementsAre("BUY"));
  rig.clock->advance(149ms);
  // Real time, not the test's clock: it lets a sell that was sent too early reach the fake before
  // the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.placements().size(), 1u);  // still pausing
  rig.clock->advance(1ms);
  auto done = rig.kite.run(handle.join());
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_THAT(placed_field("transaction_type"), ElementsAre("BUY", "SELL"));
  // The results follow the sending order, so source index 1 stands before 0.
  EXPECT_THAT(indexes(**done), ElementsAre(std::pair<std::uint64_t, std::uint64_t>{1, 0},
                                           std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  // One side only: no pause (the clock is never advanced).
  auto sells = rig.run(batch({leg("SELL", 75), leg("SELL", 75, kNiftyPut)}));
  ASSERT_TRUE(sells.has_value());
  EXPECT_EQ(sells->succeeded, 2u);
}

TEST_F(BatchTest, ProtectedMarketLegsAreSentAsLimitOrders) {
  rig.set_ltp(kNiftyCall, 100.0);
  OrderIntent buy = leg("BUY", 75);
  buy.order_type = "MARKET";
  buy.price = 0.0;
  buy.market_protection_pct = 5.0;
  // Also a buy, but on another instrument than the one given a last price above, so its limit
  // price cannot be worked out.
  OrderIntent sell = leg("BUY", 75, kNiftyPut);
  sell.order_type = "MARKET";
  sell.price = 0.0;
  sell.market_protection_pct = 5.0;  // no tick cached for the put
  auto done = rig.run(batch({buy, sell}));
  ASSERT_TRUE(done.has_value());
  // The leg that failed is second in the request but first in the results, as failures found
  // before sending are listed ahead of slices.
  EXPECT_EQ(done->results[0].error, "LTP unavailable for market protection");
  ASSERT_EQ(rig.placements().size(), 1u);
  const auto form = rig.placements()[0];
  EXPECT_EQ(BatchRig::field(form, "order_type"), "LIMIT");
  // The last price of 100 plus 5 percent. The protection is already in the price, so it is not
  // sent as a field as well.
  EXPECT_EQ(BatchRig::field(form, "price"), "105");
  EXPECT_EQ(BatchRig::field(form, "market_protection"), "<absent>");
}

// Retries ask for 3/4, 1/2 and 1/4 of the quantity first requested. From 1800 that gives 1350, 900
// and 450, all whole lots of 75. Three refusals are scripted, so the third retry is the one that
// passes.
TEST_F(BatchTest, AMarginRefusalIsRetriedAtOnceAtReducedWholeLots) {
  rig.kite.fake.fail_next("POST", "/orders/regular", margin_refusal(), 3);
  auto done = rig.run(batch({leg("BUY", 1800)}));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(rig.placed_quantities(), (std::vector<std::string>{"1800", "1350", "900", "450"}));
  ASSERT_EQ(done->results.size(), 1u);
  const auto& r = done->results[0];
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.quantity, 450);
  EXPECT_EQ(r.requested_quantity, 1800);
  EXPECT_EQ(r.retry_attempts, 3u);
  EXPECT_EQ(r.warning, "Margin retry accepted 450 of 1800 requested quantity");

  // Refused every time: rejected with Kite's text, and the next slice is not affected.
  rig.kite.fake.fail_next("POST", "/orders/regular", margin_refusal(), 4);
  // With two lots the fractions do not come out even: 3/4 of 150 is 112.5 and is sent as 150, 1/2
  // is 75, and 1/4 is 37.5 and is sent as 75. These four orders use up the four refusals, and the
  // last 75 in the list is the put.
  auto refused = rig.run(batch({leg("BUY", 150), leg("BUY", 75, kNiftyPut)}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(rig.placed_quantities(), (std::vector<std::string>{"1800", "1350", "900", "450", "150",
                                                               "150", "75", "75", "75"}));
  EXPECT_EQ(refused->results[0].state, "rejected");
  EXPECT_EQ(refused->results[0].error, kMarginMessage);
  // After a final refusal the result shows the leg as it was asked for: 150 units and no attempts,
  // although three retries were sent.
  EXPECT_EQ(refused->results[0].retry_attempts, 0u);
  EXPECT_EQ(refused->results[0].quantity, 150);
  EXPECT_TRUE(refused->results[1].success);

  // Scripted per placement: the first passes, the second is refused once for margin and its
  // retry passes, the third is refused otherwise, which is not retried.
  rig.kite.fake.fail_next("POST", "/orders/regular", KiteFault::pass());
  rig.kite.fake.fail_next("POST", "/orders/regular", margin_refusal());
  rig.kite.fake.fail_next("POST", "/orders/regular", KiteFault::pass());
  rig.kite.fake.fail_next("POST", "/orders/regular",
                          KiteFault::envelope(400, "InputException", "Invalid price"));
  OrderIntent disclosed = leg("BUY", 1800, kNiftyPut);
  // Discloses the whole quantity, so a retry at 1350 has to lower this value too. The form of the
  // retry is checked at the end.
  disclosed.disclosed_quantity = 1800;
  auto mixed = rig.run(batch({leg("BUY", 75), disclosed, leg("BUY", 75)}));
  ASSERT_TRUE(mixed.has_value());
  EXPECT_TRUE(mixed->results[0].success);
  EXPECT_EQ(mixed->results[1].quantity, 1350);
  EXPECT_EQ(mixed->results[1].retry_attempts, 1u);
  EXPECT_EQ(BatchRig::field(rig.placements().back(), "quantity"), "75");
  EXPECT_EQ(mixed->results[2].error, "Invalid price");
  const auto all = rig.placements();
  // The last placement is leg 2, sent once, so the one before it is the retry of leg 1.
  EXPECT_EQ(BatchRig::field(all[all.size() - 2], "disclosed_quantity"), "1350");
}

// The position is 150 long. The first exit takes 75 of it and is still pending, which leaves 75
// for the second. That one asks for 150 and is refused whole, not cut down to 75. A buy cannot
// reduce a long position.
TEST_F(BatchTest, ExitLegsAreCappedByThePositionLessPendingExits) {
  rig.set_position(150);
  OrderIntent first = leg("SELL", 75);
  first.exit_position = true;
  OrderIntent second = leg("SELL", 150);
  second.exit_position = true;
  OrderIntent wrong_side = leg("BUY", 75);
  wrong_side.exit_position = true;
  auto done = rig.run(batch({first, second, wrong_side}));
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->results.size(), 3u);
  EXPECT_EQ(done->results[0].source_index, 2u);  // refused while preparing
  EXPECT_EQ(done->results[0].error, "Exit side does not oppose the current net position");
  EXPECT_TRUE(done->results[1].success);
  EXPECT_EQ(done->results[2].source_index, 1u);
  EXPECT_EQ(done->results[2].error,
            "Exit quantity exceeds current net quantity after pending exits");
  EXPECT_EQ(rig.placed_quantities(), (std::vector<std::string>{"75"}));
}

TEST_F(BatchTest, AnUnknownOutcomeRefusesEveryFurtherPlacementUntilReconciled) {
  // The order reaches the fake but its reply breaks off, so the batch cannot tell whether it was
  // accepted. Sending it again could place it twice.
  rig.kite.fake.fail_next("POST", "/orders/regular", KiteFault::drop_mid_body());
  auto done = rig.run(batch({leg("BUY", 75), leg("BUY", 75, kNiftyPut)}));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->results[0].state, "unknown");
  EXPECT_EQ(done->results[0].error, kUnknownText);
  EXPECT_EQ(done->results[1].state, "rejected");
  EXPECT_EQ(done->results[1].error, kUnknownText);
  EXPECT_EQ(rig.placements().size(), 1u);  // the second was never sent, nor the first twice
  {
    // The ledger is shared with the back end's tasks, so it is read under its lock, and the block
    // lets go of it before the next batch runs.
    std::lock_guard lk(rig.state.placement_ledger->mu);
    ASSERT_EQ(rig.state.placement_ledger->value.unknown_outcome.size(), 1u);
    EXPECT_EQ(rig.state.placement_ledger->value.unknown_outcome[0].leg.quantity, 75);
  }

  // The block holds across requests and for the other side too. This time the whole request is
  // refused with 409, not leg by leg.
  auto reply = rig.kite.run(place_order_batch(rig.state, batch({leg("SELL", 75)})));
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(foundation::json::parse(reply.body)->at("error"), kUnknownText);
  EXPECT_EQ(rig.placements().size(), 1u);

  // The reconciliation (the positions refresh) settles this login's unknown placements.
  {
    std::lock_guard lk(rig.state.placement_ledger->mu);
    rig.state.placement_ledger->value.unknown_outcome.clear();
  }
  auto after = rig.run(batch({leg("SELL", 75)}));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->succeeded, 1u);
}

// Nothing listens where the client points: the connection is refused before a byte of the order
// is written, so Kite never saw it. That is a refusal, not an outcome to reconcile.
TEST_F(BatchTest, AnOrderWhoseConnectionWasRefusedIsRejectedAndTheNextOneGoes) {
  // Kept so that the same client can be put back for the second half of the test.
  const auto reachable = rig.state.kite_client;
  kite::KiteClientOptions options;
  // Through a proxy the connection to the proxy might succeed, and the refusal this test depends
  // on would not occur.
  options.http.use_environment_proxy = false;
  // Key, secret and session are those of the working client, so the address is what makes the
  // difference.
  auto unreachable = kite::new_kite_client(reachable->api_key(), reachable->api_secret(),
                                           reachable->session(), "http://127.0.0.1:1", options);
  ASSERT_TRUE(unreachable.has_value()) << unreachable.error();
  unreachable->install_order_placement_limits(reachable->placement_limits());
  rig.state.kite_client = std::make_shared<const kite::KiteClient>(std::move(*unreachable));
  auto refused = rig.run(batch({leg("BUY", 75)}));
  ASSERT_TRUE(refused.has_value()) << error::api_error_debug(refused.error());
  ASSERT_EQ(refused->results.size(), 1u);
  EXPECT_EQ(refused->results[0].state, "rejected");
  EXPECT_EQ(refused->results[0].error, "broker connection failed");
  {
    std::lock_guard lk(rig.state.placement_ledger->mu);
    // An entry here would refuse the next batch, as the test above shows. With both lists empty
    // the order after this one may go.
    EXPECT_TRUE(rig.state.placement_ledger->value.unknown_outcome.empty());
    EXPECT_TRUE(rig.state.placement_ledger->value.acknowledged.empty());
  }
  EXPECT_TRUE(rig.placements().empty());

  rig.state.kite_client = reachable;
  auto next = rig.run(batch({leg("BUY", 75)}));
  ASSERT_TRUE(next.has_value()) << error::api_error_debug(next.error());
  EXPECT_EQ(next->succeeded, 1u);
  EXPECT_EQ(rig.placements().size(), 1u);
}

// The true passed to batch() asks for open orders to be cancelled before placing. The order list
// is fetched once, and as nothing is open there is no confirmation to wait for.
TEST_F(BatchTest, CancelFirstWithNothingOpenPlacesAtOnce) {
  auto done = rig.run(batch({leg("SELL", 75)}, true));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->succeeded, 1u);
  EXPECT_EQ(rig.kite.fake.requests_to("GET", "/orders").size(), 1u);
}

// Two ways for a cancellation to fail, a clear refusal and a lost connection. Both must stop the
// batch before it places anything.
TEST_F(BatchTest, CancelFirstSendsNoExitWhenAnyCancellationFailed) {
  struct Case {
    const char* name;
    std::function<void(BatchRig&, const std::string& id)> fail;
  };
  for (const Case& c :
       {Case{"refused",
             [](BatchRig&r, const std::string&id) {
               r.kite.fake.fail_next(
                   "DELETE", "/orders/regular/" + id,
                   KiteFault::envelope(400, "InputException", "Order cannot be cancelled."));
             }},
        Case{"unknown", [](BatchRig&r, const std::string&id) {
               r.kite.fake.fail_next("DELETE", "/orders/regular/" + id, KiteFault::drop());
             }}}) {
    SCOPED_TRACE(c.name);
    // A rig for each case instead of the fixture's, so orders and scripted faults of one case do
    // not reach the next.
    BatchRig r;
    std::vector<std::string> ids;
    for (const char* id : {"C1", "C2", "C3"}) {
      ids.push_back(r.kite.fake.add_order(kite_json(nfo_order(id, "SELL", 75, 0, 0.0))));
    }
    // The middle order is the one that fails, so the checks on C1 and C3 show that the others are
    // still sent their cancellation.
    c.fail(r, ids[1]);
    // The book already shows the other two final, so only the failed one can stop the exits.
    for (const char* id : {"C1", "C3"}) {
      std::lock_guard lk(r.state.trading->mu);
      r.state.trading->value.orders[id] = nfo_order(id, "SELL", 75, 0, 0.0, "CANCELLED");
    }
    auto failed = r.run(batch({leg("BUY", 75)}, true));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              ApiError::sync("Prerequisite order cancellation failed; no exit orders were sent"));
    EXPECT_EQ(r.kite.fake.requests_to("DELETE", "/orders/regular/C1").size(), 1u);
    EXPECT_EQ(r.kite.fake.requests_to("DELETE", "/orders/regular/C3").size(), 1u);
    EXPECT_TRUE(r.placements().empty());
  }
}

// An accepted cancel request is not enough: the exit waits until the trading channel reports the
// order as cancelled.
TEST_F(BatchTest, CancelFirstWaitsForTheCancellationsOnTheTradingChannel) {
  const auto id = rig.kite.fake.add_order(kite_json(nfo_order("C1", "SELL", 75, 0, 0.0)));
  auto handle = rig.spawn(batch({leg("BUY", 75)}, true));
  kite_testing::ScopedTask<std::expected<BatchOutcome, ApiError>> guard(rig.kite.runtime, handle);
  // First the request must be out, then the batch must be asleep. Only then does the empty list of
  // placements mean that it is waiting and not just slow.
  ASSERT_TRUE(eventually(
      [&] { return !rig.kite.fake.requests_to("DELETE", "/orders/regular/" + id).empty(); }));
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1, 10000ms));  // waiting with its deadline
  EXPECT_TRUE(rig.placements().empty());
  // An unrelated event does not confirm it.
  module_events::publish_event(rig.state.trading_events, "notification", {{"type", "info"}});
  // Time for a batch wrongly woken by the notification to place its order.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.placements().empty());
  // The update for the cancelled order itself, with nothing filled, is what lets the batch go on.
  rig.kite_update(id, "CANCELLED", 0);
  auto done = rig.kite.run(handle.join());
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->succeeded, 1u);
  EXPECT_EQ(rig.placements().size(), 1u);
}

TEST_F(BatchTest, CancelFirstGivesUpAfterFiveSecondsWithoutConfirmation) {
  const auto id = rig.kite.fake.add_order(kite_json(nfo_order("C1", "SELL", 75, 0, 0.0)));
  auto handle = rig.spawn(batch({leg("BUY", 75)}, true));
  kite_testing::ScopedTask<std::expected<BatchOutcome, ApiError>> guard(rig.kite.runtime, handle);
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1, 10000ms));
  // One millisecond short of the five seconds the batch must still wait; the next step completes
  // them. The clock is the test's own, so no real five seconds pass.
  rig.clock->advance(4999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handle.is_finished());
  rig.clock->advance(1ms);
  auto done = rig.kite.run(handle.join());
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->has_value());
  EXPECT_EQ(done->error(), ApiError::sync("Order cancellation is not yet confirmed; no exit was "
                                          "sent. Reconcile orders before retrying."));
  EXPECT_TRUE(rig.placements().empty());
  (void)id;
}

struct MarginWatchTest : BatchTest {
  std::vector<std::string> acknowledged_ids() {
    std::vector<std::string> ids;
    for (const auto& o : rig.kite.fake.orders()) ids.push_back(o.order_id);
    return ids;
  }
};

// Here the order is acknowledged first and rejected for margin later. Each rejection of the newest
// order brings the next smaller one: 1350, 900, 450.
TEST_F(MarginWatchTest, ARejectionAfterTheAcknowledgementIsRetriedAtEachReducedFraction) {
  auto done = rig.run(batch({leg("BUY", 1800), leg("BUY", 75, kNiftyPut)}));
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->succeeded, 2u);
  const std::string first = *done->results[0].order_id;

  // Another order's rejection and this order's other updates change nothing.
  rig.kite_update(*done->results[1].order_id, "OPEN", 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.placements().size(), 2u);

  std::string rejected = first;
  // Fractions of the original 1800. Taken from the order before instead, the second would be 3/4
  // of 1350, which is not 900.
  const std::vector<std::string> expected{"1350", "900", "450"};
  for (std::size_t round = 0; round < expected.size(); ++round) {
    // The rejection names the order placed in the round before, so the watch has to follow each
    // replacement and not only the first order.
    rig.kite_update(rejected, "REJECTED", 0, "Insufficient funds");
    // Counts all status events so far, so round 0 waits for one and round 2 for three. The new
    // placement is looked at only after that.
    ASSERT_TRUE(rig.events.wait_for("execution_status", round + 1));
    const auto status = rig.events.named("execution_status")[round];
    EXPECT_EQ(status.data["original_order_id"], rejected);
    const auto result = foundation::json::embedded_record(status.data["result"]);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["quantity"], std::stoll(expected[round]));
    EXPECT_EQ((*result)["requested_quantity"], 1800);
    EXPECT_EQ((*result)["retry_attempts"], round + 1);
    EXPECT_EQ((*result)["source_index"], 0);
    EXPECT_EQ(BatchRig::field(rig.placements().back(), "quantity"), expected[round]);
    // The replacement's own ID, which must be in the ledger as acknowledged and is the one
    // rejected in the next round.
    rejected = (*result)["order_id"].get<std::string>();
    std::lock_guard lk(rig.state.placement_ledger->mu);
    EXPECT_TRUE(rig.state.placement_ledger->value.acknowledged.contains(rejected));
  }
  // Each round's notification may follow its status.
  ASSERT_TRUE(rig.events.wait_for("notification", 3));
  auto notes = rig.events.named("notification");
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].data,
            (nlohmann::json{{"message", "Margin retry accepted 1350 of 1800 requested quantity"},
                            {"type", "warning"}}));

  // The attempt at 1/4 is the last: its rejection only says so.
  rig.kite_update(rejected, "REJECTED", 0, "Insufficient funds");
  ASSERT_TRUE(rig.events.wait_for("notification", 4));
  EXPECT_EQ(
      rig.events.named("notification")[3].data,
      (nlohmann::json{
          {"message", "Confirmed margin rejection; automatic reduced-quantity retries exhausted."},
          {"type", "error"}}));
  // The fourth rejection added no order: 1800 and the put's 75 came from the batch, the other
  // three from the retries.
  EXPECT_EQ(rig.placed_quantities(),
            (std::vector<std::string>{"1800", "75", "1350", "900", "450"}));
}

TEST_F(MarginWatchTest, TheWatchEndsAfterFiveSeconds) {
  auto done = rig.run(batch({leg("BUY", 1800)}));
  ASSERT_TRUE(done.has_value());
  // The sleeper is the watch with its deadline. It must exist before the clock moves, or the five
  // seconds would not count against it.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1, 10000ms));
  rig.clock->advance(5s);
  // Waits until the watch is really gone. A rejection sent earlier might still be seen by it and
  // be retried.
  ASSERT_TRUE(eventually([&] { return rig.clock->sleepers() == 0; }));
  rig.kite_update(*done->results[0].order_id, "REJECTED", 0, "Insufficient funds");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.placements().size(), 1u);
  EXPECT_TRUE(rig.events.named("execution_status").empty());
}

// Dropping the HTTP request must not leave a batch half sent: all three orders are still placed
// and acknowledged.
TEST_F(BatchTest, ABatchThatStartedPlacingOutlivesItsRequest) {
  // The first placement's reply trickles in; the client gives up meanwhile.
  rig.kite.fake.fail_next("POST", "/orders/regular", KiteFault::slow_body(50ms, 4));
  auto request =
      rt::spawn(rig.kite.runtime.executor(),
                place_order_batch(
                    rig.state, batch({leg("BUY", 75), leg("BUY", 75), leg("BUY", 75, kNiftyPut)})));
  // The abort comes only once the first order has reached the fake, so the batch has certainly
  // begun placing.
  ASSERT_TRUE(eventually([&] { return rig.placements().size() == 1; }));
  request.abort();
  (void)rig.kite.run(request.join());
  // The lock is taken anew for each look and released between them, so the batch can enter its
  // acknowledgements meanwhile.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(rig.state.placement_ledger->mu);
    return rig.state.placement_ledger->value.acknowledged.size() == 3;
  }));
  // Three legs and three placements, so none was sent a second time after the abort.
  EXPECT_EQ(rig.placements().size(), 3u);
}

}  // namespace
}  // namespace zerodha_backend::trading::execution
