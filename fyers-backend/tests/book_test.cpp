/*
 * Checks the trading book's rules: how position rows reduce to a fingerprint, when a replacement
 * counts as new fills, how much quantity live orders hold back, and whether an exit may go out.
 * The two pure calculations come first, fed straight from JSON text. The later tests go through
 * the shared state, where the fixture sets positions and orders under trading_mu and hands back a
 * copy to compare. The rules build on one another: a replacement counts fills by the fingerprint,
 * and the exit check takes off the reserved quantity.
 */
#include "fyers-backend/src/state/book.h"

#include "fyers-backend/tests/backend_rig.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

using fyers_backend::execution::ValidatedOrder;
using fyers_backend::state::fyers_check_exit_intent;
using fyers_backend::state::fyers_position_fingerprint;
using fyers_backend::state::fyers_replace_positions;
using fyers_backend::state::fyers_reserved_open_quantity;

nlohmann::json j(const char* text) {
  return nlohmann::json::parse(text);
}

// Text that is not a JSON array throws. The elements may be of any JSON type, which lets a test
// pass a bare number as a row.
std::vector<nlohmann::json> rows(const char* text) {
  return j(text).get<std::vector<nlohmann::json>>();
}

// The fingerprint maps segment:instrument:product, each part written as JSON, to the text of
// [buy_qty, sell_qty, net_qty, entry_price]. Other members, such as ltp, realized_mtm or
// last_updated, leave it unchanged, so a price tick does not look like a fill.
TEST(FyersPositionFingerprint, OnlyWhatMattersForFills) {
  const char* base =
      R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":50,"entry_price":101.5,"realized_mtm":0.0,"last_updated":"a"},
          {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":20.0}])";
  const auto fingerprint = fyers_position_fingerprint(rows(base));
  ASSERT_EQ(fingerprint.size(), 2u);
  EXPECT_EQ(fingerprint.begin()->first, R"("nse_fo":101:"MIS")");
  EXPECT_EQ(fingerprint.begin()->second, "[50,0,50,101.5]");
  struct Case {
    const char* name;
    const char* rows;
    bool same;
  };
  // Values are compared as text: buy_qty 50.0 differs from 50, although the JSON library holds the
  // two numbers equal. With a repeated key, [1,1,0,1.0] gives way to the later [50,0,50,101.5],
  // which brings the fingerprint back to the base.
  const std::vector<Case> cases = {
      {"rows in another order, other prices and times",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":20.0,"ltp":3.0},
           {"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":50,"entry_price":101.5,"realized_mtm":9.5,"last_updated":"b"}])",
       true},
      {"net 50 to 0",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":0,"entry_price":101.5},
           {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":20.0}])",
       false},
      {"5 is not 5.0",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50.0,"sell_qty":0,"net_qty":50,"entry_price":101.5},
           {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":20.0}])",
       false},
      {"of two rows with one key the later counts",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":1,"sell_qty":1,"net_qty":0,"entry_price":1.0},
           {"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":50,"entry_price":101.5},
           {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":20.0}])",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fyers_position_fingerprint(rows(c.rows)) == fingerprint, c.same);
  }
  EXPECT_TRUE(fyers_position_fingerprint({}).empty());
  // Odd rows do not throw. Missing members are written as null, and the 5 gets no entry of its
  // own: the one key carries the second row's values, with the text "x" kept as it stands.
  const auto odd = fyers_position_fingerprint(rows(R"([5,{"net_qty":"x"}])"));
  EXPECT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd.at("null:null:null"), R"([null,null,"x",null])");
}

// An exit that matches the NRML rows and orders of token 101 used below. Tests vary the quantity,
// or change the side or the exit flag on the returned copy.
ValidatedOrder sell(std::int64_t quantity = 50) {
  ValidatedOrder o;
  o.instrument_token = 101;
  o.product = "NRML";
  o.transaction_type = "SELL";
  o.quantity = quantity;
  o.exit_position = true;
  return o;
}

// What a live order still has to fill, quantity minus filled_quantity, is reserved when its token,
// product and side match the intent: 100 - 40 = 60. A new exit must not claim that quantity a
// second time.
TEST(FyersReservedQuantity, LiveOrdersOfOneTokenProductAndSide) {
  struct Case {
    const char* name;
    const char* orders;
    // Id of an order to skip; nullopt skips none.
    std::optional<std::string_view> leave_out;
    std::int64_t reserved;
  };
  // Quantities are read leniently, identities strictly. The text "100" is a valid quantity and a
  // missing fill is 0, but a token of "101" or 101.0 does not match 101. An over-filled order
  // gives 50 - 75 = -25, held at 0. Fractions are cut after the subtraction: 3.4 - 0.5 = 2.9 gives
  // 2, while cutting each number first would give 3 - 0 = 3.
  const std::vector<Case> cases = {
      {"no orders", "{}", std::nullopt, 0},
      {"60 of 100",
       R"({"1":{"order_id":"1","instrument_token":101,"product":"NRML","transaction_type":"SELL","status":"OPEN","quantity":100,"filled_quantity":40}})",
       std::nullopt, 60},
      {"complete adds nothing",
       R"({"1":{"order_id":"1","instrument_token":101,"product":"NRML","transaction_type":"SELL","status":"COMPLETE","quantity":100,"filled_quantity":40}})",
       std::nullopt, 0},
      {"a text quantity, no fill",
       R"({"1":{"order_id":"1","instrument_token":101,"product":"NRML","transaction_type":"SELL","status":"OPEN","quantity":"100"}})",
       std::nullopt, 100},
      {"over-filled",
       R"({"1":{"order_id":"1","instrument_token":101,"product":"NRML","transaction_type":"SELL","status":"OPEN","quantity":50,"filled_quantity":75}})",
       std::nullopt, 0},
      {"BUY and buy do not count for SELL",
       R"({"1":{"order_id":"1","instrument_token":101,"product":"NRML","transaction_type":"BUY","status":"OPEN","quantity":50},
           "2":{"order_id":"2","instrument_token":101,"product":"NRML","transaction_type":"sell","status":"OPEN","quantity":50}})",
       std::nullopt, 0},
      {"the order left out",
       R"({"1":{"order_id":"1","instrument_token":101,"product":"NRML","transaction_type":"SELL","status":"OPEN","quantity":60},
           "2":{"order_id":2,"instrument_token":101,"product":"NRML","transaction_type":"SELL","status":"OPEN","quantity":5}})",
       "1", 5},
      {"2.9 gives 2",
       R"({"1":{"order_id":"1","instrument_token":101,"product":"NRML","transaction_type":"SELL","status":"OPEN","quantity":3.4,"filled_quantity":"0.5"}})",
       std::nullopt, 2},
      {"a token as text or float, another product",
       R"({"1":{"order_id":"1","instrument_token":"101","product":"NRML","transaction_type":"SELL","status":"OPEN","quantity":5},
           "2":{"order_id":"2","instrument_token":101.0,"product":"NRML","transaction_type":"SELL","status":"OPEN","quantity":5},
           "3":{"order_id":"3","instrument_token":101,"product":"MIS","transaction_type":"SELL","status":"OPEN","quantity":5}})",
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto orders = cache_of(j(c.orders));
    // The intent's own quantity of 50 does not cap the result: one case reserves 100.
    EXPECT_EQ(fyers_reserved_open_quantity(orders, c.leave_out, sell()), c.reserved);
  }
}

// Each helper takes trading_mu itself, so call it with the lock released. Tests that set other
// members directly do so in a block of their own, which frees the lock before the function under
// test runs.
class FyersTradingBookAccess : public FyersRig {
 protected:
  // Writes the rows past fyers_replace_positions, so the generations, the revision and synced keep
  // their values.
  void set_positions(const char* text) {
    std::lock_guard lock(state().trading_mu);
    state().trading.positions = rows(text);
  }
  void set_orders(const char* text) {
    std::lock_guard lock(state().trading_mu);
    state().trading.orders = cache_of(j(text));
  }
  // A copy, so earlier results stay as they were while later calls change the book.
  fyers_backend::state::FyersTradingBook book() {
    std::lock_guard lock(state().trading_mu);
    return state().trading;
  }
};

constexpr const char* kLong100 =
    R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"NRML","buy_qty":100,"sell_qty":0,"net_qty":100,"entry_price":10.0}])";

// The last argument of fyers_replace_positions is the fill generation the new rows are based on.
// The book has moved on to 3 while the caller still has 2, so the rows may lack a fill and are
// refused.
TEST_F(FyersTradingBookAccess, AStaleFillGenerationChangesOnlySynced) {
  set_positions(kLong100);
  {
    std::lock_guard lock(state().trading_mu);
    state().trading.fill_generation = 3;
    state().trading.positions_revision = 11;
    state().trading.reconciled_generation = 2;
    state().trading.synced = true;
  }
  // With the feed live, synced can only turn false because of the refused replacement.
  state().order_feed_live.store(true);
  const auto replaced = fyers_replace_positions(state(), {}, 5, 2);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(),
            "Fyers fills changed while positions were being reconciled; refresh reports again");
  const auto after = book();
  EXPECT_EQ(after.positions, rows(kLong100));
  EXPECT_EQ(after.positions_revision, 11u);
  EXPECT_EQ(after.reconciled_generation, 2u);
  EXPECT_EQ(after.fill_generation, 3u);
  EXPECT_FALSE(after.synced);
}

// An accepted replacement stores its third argument as reconciled_generation and takes a new
// revision even for equal rows. The fill generation goes from 0 to 1 with the first rows, stays 1
// when they come again and goes to 2 when they vanish. Each call has to pass the generation the
// one before it left: 0, then 1, then 1.
TEST_F(FyersTradingBookAccess, ReplacementsTakeNewRevisionsAndCountChangedFills) {
  state().order_feed_live.store(true);
  ASSERT_TRUE(fyers_replace_positions(state(), rows(kLong100), 4, 0).has_value());
  const auto first = book();
  EXPECT_EQ(first.fill_generation, 1u);  // from no rows to one
  EXPECT_EQ(first.reconciled_generation, 4u);
  EXPECT_TRUE(first.synced);
  ASSERT_TRUE(fyers_replace_positions(state(), rows(kLong100), 4, 1).has_value());
  const auto second = book();
  EXPECT_GT(second.positions_revision, first.positions_revision);
  EXPECT_EQ(second.fill_generation, 1u);
  // With the order socket down the positions go in, yet are not called synced.
  state().order_feed_live.store(false);
  ASSERT_TRUE(fyers_replace_positions(state(), {}, 5, 1).has_value());
  const auto third = book();
  EXPECT_TRUE(third.positions.empty());
  EXPECT_EQ(third.fill_generation, 2u);
  EXPECT_FALSE(third.synced);
  // The rows appear under both data and positions. The revision is spliced in because the test
  // fixes only that it rises, not its value.
  const auto reply = fyers_backend::state::fyers_positions_reply(state());
  EXPECT_EQ(reply, j((R"({"data":[],"positions":[],"positions_revision":)" +
                      std::to_string(third.positions_revision) +
                      R"(,"success":true,"synced":false,"synchronizing":true})")
                         .c_str()));
}

// A replacement raises the fill generation exactly when the fingerprint of the rows changes,
// rows alike one by one or not.
TEST_F(FyersTradingBookAccess, AReplacementCountsFillsWhenTheFingerprintChanges) {
  const char* base =
      R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":50,"entry_price":101.5,"mtm":1.0},
          {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":0.0}])";
  struct Case {
    const char* name;
    const char* rows;
    bool changed;
  };
  // Numbers that are equal but written differently count as a change: 50 against 50.0, and 0.0
  // against -0.0. An added row counts even with all its quantities at 0, since it brings a new
  // key.
  const std::vector<Case> cases = {
      {"the same rows", base, false},
      {"other members apart",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":50,"entry_price":101.5,"mtm":9.0},
           {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":0.0,"last_updated":"b"}])",
       false},
      {"the rows in another order",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":0.0},
           {"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":50,"entry_price":101.5}])",
       false},
      {"one row twice, the later as before",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":1,"sell_qty":1,"net_qty":0,"entry_price":1.0},
           {"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":50,"entry_price":101.5},
           {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":0.0}])",
       false},
      {"net 50 to 0",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":0,"entry_price":101.5,"mtm":1.0},
           {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":0.0}])",
       true},
      {"50 as 50.0",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50.0,"sell_qty":0,"net_qty":50,"entry_price":101.5,"mtm":1.0},
           {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":0.0}])",
       true},
      {"0.0 as -0.0",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":50,"entry_price":101.5,"mtm":1.0},
           {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":-0.0}])",
       true},
      {"a row more",
       R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"product_type":"MIS","buy_qty":50,"sell_qty":0,"net_qty":50,"entry_price":101.5,"mtm":1.0},
           {"exchange_segment":"nse_fo","exchange_instrument_id":102,"product_type":"NRML","buy_qty":0,"sell_qty":75,"net_qty":-75,"entry_price":0.0},
           {"exchange_segment":"nse_fo","exchange_instrument_id":103,"product_type":"NRML","buy_qty":0,"sell_qty":0,"net_qty":0,"entry_price":0.0}])",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This restores the base rows but not the generation, which runs on through the cases and
    // stands at 4 after the four changing ones. It is read afresh each time, as an old value would
    // be refused as stale.
    set_positions(base);
    const std::uint64_t before = book().fill_generation;
    ASSERT_TRUE(fyers_replace_positions(state(), rows(c.rows), 1, before).has_value());
    EXPECT_EQ(book().fill_generation, before + (c.changed ? 1 : 0));
    EXPECT_EQ(fyers_position_fingerprint(rows(c.rows)) != fyers_position_fingerprint(rows(base)),
              c.changed);
  }
  // A member that is null is written as one that is missing.
  set_positions(R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"net_qty":0}])");
  const std::uint64_t before = book().fill_generation;
  // The two rows differ as JSON, yet both are written [null,null,0,null], so no fill is counted.
  ASSERT_TRUE(
      fyers_replace_positions(
          state(),
          rows(
              R"([{"exchange_segment":"nse_fo","exchange_instrument_id":101,"net_qty":0,"buy_qty":null}])"),
          1, before)
          .has_value());
  EXPECT_EQ(book().fill_generation, before);
}

// An exit needs a row with its token and product, a side that opposes the sign of net_qty, and a
// quantity within the absolute net less what is reserved. The side is tested before the quantity:
// at net 0, selling 50 is also too much, but the side is what gets reported.
TEST_F(FyersTradingBookAccess, ExitTests) {
  struct Case {
    const char* name;
    const char* positions;
    const char* orders;
    ValidatedOrder intent;
    // Id of the order this intent replaces; its open quantity does not count against the limit.
    std::optional<std::string_view> replaced;
    const char* error;  // nullptr: passes
  };
  auto buy = [](std::int64_t quantity) {
    ValidatedOrder o = sell(quantity);
    o.transaction_type = "BUY";
    return o;
  };
  // There is no row to exit, so this passes only because the exit flag is off.
  auto not_exit = sell(1000);
  not_exit.exit_position = false;
  const char* sell60 =
      R"({"7":{"order_id":"7","instrument_token":101,"product":"NRML","transaction_type":"SELL","status":"OPEN","quantity":60,"filled_quantity":0}})";
  // With sell60 working, 100 - 60 = 40 is free: 50 is refused, while 40, exactly at the limit,
  // passes. If order 7 is the one replaced, all 100 are free and 50 fits. For the short, the text
  // "-25" is read as a number, so BUY 25 passes and BUY 26 does not.
  const std::vector<Case> cases = {
      {"not an exit", "[]", "{}", not_exit, std::nullopt, nullptr},
      {"no row", "[]", "{}", sell(), std::nullopt, "Position no longer exists"},
      {"a row of another product",
       R"([{"exchange_instrument_id":101,"product_type":"MIS","net_qty":100}])", "{}", sell(),
       std::nullopt, "Position no longer exists"},
      {"net 0", R"([{"exchange_instrument_id":101,"product_type":"NRML","net_qty":0}])", "{}",
       sell(), std::nullopt, "Exit side must oppose the current net position"},
      {"selling a short",
       R"([{"exchange_instrument_id":101,"product_type":"NRML","net_qty":"-25"}])", "{}", sell(25),
       std::nullopt, "Exit side must oppose the current net position"},
      {"buying back a short given as text",
       R"([{"exchange_instrument_id":101,"product_type":"NRML","net_qty":"-25"}])", "{}", buy(25),
       std::nullopt, nullptr},
      {"buying back more than the short",
       R"([{"exchange_instrument_id":101,"product_type":"NRML","net_qty":"-25"}])", "{}", buy(26),
       std::nullopt, "Exit quantity exceeds the unreserved open position"},
      {"50 of 100 with 60 reserved", kLong100, sell60, sell(50), std::nullopt,
       "Exit quantity exceeds the unreserved open position"},
      {"40 of 100 with 60 reserved", kLong100, sell60, sell(40), std::nullopt, nullptr},
      {"50 of 100 when the reserving order is the one replaced", kLong100, sell60, sell(50), "7",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_positions(c.positions);
    set_orders(c.orders);
    const auto checked = fyers_check_exit_intent(state(), c.intent, c.replaced);
    if (c.error == nullptr) {
      // gtest evaluates the streamed part only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// The row still shows 100 after the first square-off is sent, so the row alone would let a second
// one through and leave the account short. The working order prevents it: 100 - 100 leaves 0 to
// sell.
TEST_F(FyersTradingBookAccess, TwoSquareOffsOfOnePositionSellItOnce) {
  set_positions(kLong100);
  ASSERT_TRUE(fyers_check_exit_intent(state(), sell(100), std::nullopt).has_value());
  // The first square-off's order is working at the broker.
  set_orders(
      R"({"8":{"order_id":"8","instrument_token":101,"product":"NRML","transaction_type":"SELL","status":"OPEN","quantity":100,"filled_quantity":0}})");
  const auto second = fyers_check_exit_intent(state(), sell(100), std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Exit quantity exceeds the unreserved open position");
}

// An id has an unknown outcome when it is in pending_intents but not in in_flight; with all three
// in flight the list is empty.
TEST_F(FyersTradingBookAccess, UnknownOutcomesAreTheJournalLessWhatIsInFlight) {
  {
    std::lock_guard lock(state().trading_mu);
    state().trading.pending_intents = {{"zqb", {}}, {"zqa", {}}, {"cancel-1-x", {}}};
    state().trading.in_flight = {"zqa", "zqb", "cancel-1-x"};
  }
  EXPECT_TRUE(fyers_backend::state::fyers_unknown_outcome_ids(state()).empty());
  {
    std::lock_guard lock(state().trading_mu);
    // zqa is still in flight and drops out, and gone has no pending intent, so it adds nothing.
    // The other two come back in ascending order, though zqb was entered first.
    state().trading.in_flight = {"zqa", "gone"};
  }
  EXPECT_EQ(fyers_backend::state::fyers_unknown_outcome_ids(state()),
            (std::vector<std::string>{"cancel-1-x", "zqb"}));
}

}  // namespace
}  // namespace fyers_test
