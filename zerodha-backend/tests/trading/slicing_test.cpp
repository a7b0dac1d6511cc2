// The checks before a leg is sent: trading readiness, market protection, freeze-limit slicing,
// the margin-rejection classifier, the reduced attempt quantities and exit reconciliation.
#include "zerodha-backend/src/trading/execution/limits.h"

#include "zerodha-backend/src/trading/execution/validation.h"
#include "zerodha-backend/tests/trading/execution_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerodha_backend::trading::execution {
namespace {

using namespace execution_testing;
using ::testing::ElementsAre;

// These tests call the checks directly, without the router, and compare whole errors, so both the
// kind and the exact text are fixed. BatchRig provides a state that is ready to trade, and each
// test then changes one condition at a time: login, feed, price, book or ledger. Legs are first
// passed through the real validation, so the later checks see them in the form it produces. The
// exit tests add up what is open, pending and recorded in the ledger against one position.
constexpr const char* kNotReady =
    "Trading feed must be connected and positions synchronized for the current session before "
    "placing orders";
constexpr const char* kExceeds = "Exit quantity exceeds current net quantity after pending exits";

// The row is fixed to the NIFTY call with a lot of 75, so the intent has to fit that instrument
// and be a multiple of 75. Legs for the put and for SBIN are validated by their tests with rows of
// their own.
ValidatedLeg checked(OrderIntent intent) {
  auto v = validate_order_intent(std::move(intent),
                                 row(kNiftyCall, "NIFTY25DEC26000CE", "NIFTY", "NFO", 75));
  EXPECT_TRUE(v.has_value());
  return *v;
}

// The price is 0 because a MARKET order has none of its own. A positive pct asks for protection,
// and -1 means none.
ValidatedLeg protected_market(std::string side, double pct) {
  OrderIntent o = leg(std::move(side), 75);
  o.order_type = "MARKET";
  o.price = 0.0;
  o.market_protection_pct = pct;
  return checked(o);
}

TEST(Readiness, NeedsLoginFeedAndBooksOfThisLogin) {
  BatchRig rig;
  // Comparing with the generation checks success and value together.
  EXPECT_EQ(require_trading_ready(rig.state), rig.generation);

  rig.state.trading_connected->store(false);
  EXPECT_EQ(require_trading_ready(rig.state).error(), ApiError::sync(kNotReady));
  // Restored so that the next refusal can be blamed on the new login alone.
  rig.state.trading_connected->store(true);

  // A new login before the books were synchronised again.
  rig.log_in();
  EXPECT_EQ(require_trading_ready(rig.state).error(), ApiError::sync(kNotReady));
  rig.make_ready();
  EXPECT_TRUE(require_trading_ready(rig.state).has_value());

  // Cancelling the state's token counts as being without a login: the error is unauthorized,
  // although the feed and the books were ready a moment ago.
  rig.state.token.cancel();
  EXPECT_EQ(require_trading_ready(rig.state).error(), ApiError::unauthorized());
}

TEST(Protection, WorkedPrices) {
  struct Row {
    bool buy;
    double pct, ltp, tick, price;
  };
  // A buy limit lies above the last price and a sell limit below it, rounded to a tick away from
  // it. 0.01 % of 100 gives 100.01, which goes up to 100.05, and 99.99, which goes down to 99.95.
  // In the last row 0.05 less 50 % is 0.025, which would round down to 0, so the price is held at
  // one tick.
  for (const Row& r : {Row{true, 5, 100.0, 0.05, 105.0}, Row{false, 5, 100.0, 0.05, 95.0},
                       Row{true, 0.01, 100.0, 0.05, 100.05}, Row{false, 0.01, 100.0, 0.05, 99.95},
                       Row{false, 50, 0.05, 0.05, 0.05}}) {
    auto p = protective_limit_price(r.buy, r.pct, r.ltp, r.tick);
    ASSERT_TRUE(p.has_value());
    EXPECT_DOUBLE_EQ(*p, r.price) << r.buy << " " << r.pct << " " << r.ltp;
  }
  // A tick of 0 gives no grid to round to and is reported as an error.
  EXPECT_EQ(protective_limit_price(true, 5, 100.0, 0.0).error(),
            ApiError::input("Protective limit price is invalid"));
}

TEST(Protection, AProtectedMarketLegBecomesALimitLegAtTheLivePrice) {
  BatchRig rig;
  // Feed down: refused even with a cached tick.
  rig.set_ltp(kNiftyCall, 100.0);
  rig.state.market_connected->store(false);
  EXPECT_EQ(protect_and_slice_leg(rig.state, protected_market("BUY", 5)).error(),
            ApiError::sync("Live market feed required for protective limit pricing"));
  rig.state.market_connected->store(true);

  // The last price of 100 plus 5 % gives the limit of 105. The protection is cleared from the leg
  // because it is now contained in the price.
  auto slices = protect_and_slice_leg(rig.state, protected_market("BUY", 5));
  ASSERT_TRUE(slices.has_value());
  ASSERT_EQ(slices->size(), 1u);
  EXPECT_EQ((*slices)[0].order_type, "LIMIT");
  EXPECT_DOUBLE_EQ((*slices)[0].price, 105.0);
  EXPECT_FALSE((*slices)[0].market_protection.has_value());

  // Without protection (-1) a MARKET leg stays one and needs no feed.
  rig.state.market_connected->store(false);
  auto plain = protect_and_slice_leg(rig.state, protected_market("SELL", -1));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0].order_type, "MARKET");
  EXPECT_EQ((*plain)[0].market_protection, -1.0);

  rig.state.market_connected->store(true);
  // The feed is up again but no price was set for the put, so the refusal comes from the missing
  // price and not from the connection.
  OrderIntent put = leg("BUY", 75, kNiftyPut);
  put.order_type = "MARKET";
  put.price = 0.0;
  put.market_protection_pct = 5.0;
  auto v = validate_order_intent(put, row(kNiftyPut, "NIFTY25DEC26000PE", "NIFTY", "NFO", 75));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(protect_and_slice_leg(rig.state, *v).error(),
            ApiError::input("LTP unavailable for market protection"));
}

TEST(Slicing, FreezeLimitsCutWholeLotsWithTheRemainderLast) {
  BatchRig rig;
  // 1800 is 24 lots of 75. The limit of 1000 has room for 13 whole lots, so the first slice is 975
  // and the second takes the remaining 11 lots, 825.
  OrderIntent o = leg("SELL", 1800);
  o.disclosed_quantity = 150;
  o.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 1000}};
  auto slices = protect_and_slice_leg(rig.state, checked(o));
  ASSERT_TRUE(slices.has_value());
  ASSERT_EQ(slices->size(), 2u);
  EXPECT_EQ((*slices)[0].quantity, 975);
  EXPECT_EQ((*slices)[1].quantity, 825);
  // The disclosed quantity of 150 applied to the whole order and is not carried over to the
  // slices.
  EXPECT_EQ((*slices)[0].disclosed_quantity, 0);
  EXPECT_EQ((*slices)[1].disclosed_quantity, 0);

  // Limits were given, but none for NIFTY. That is refused, and not treated like an order without
  // limits.
  o.freeze_limits = std::map<std::string, std::int64_t>{{"BANKNIFTY", 1000}};
  EXPECT_EQ(protect_and_slice_leg(rig.state, checked(o)).error(),
            ApiError::input("Freeze limit is missing for this underlying"));
  // A limit of 50 does not hold one lot of 75, so no slice could be formed.
  o.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 50}};
  EXPECT_EQ(protect_and_slice_leg(rig.state, checked(o)).error(),
            ApiError::input("Freeze limit must permit at least one whole lot"));

  // 30000 at lot 1 and a limit of 50 would be 600 slices.
  OrderIntent many = leg("BUY", 30000, kSbin);
  many.freeze_limits = std::map<std::string, std::int64_t>{{"SBIN", 50}};
  auto v = validate_order_intent(many, row(kSbin, "SBIN", "SBIN", "NSE", 1));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(protect_and_slice_leg(rig.state, *v).error(),
            ApiError::input("An order may contain at most 400 local slices"));
  // 20000 / 50 is exactly 400, which shows that the maximum itself is still allowed. The intent is
  // validated again because the leg is a separate value that does not follow changes to it.
  many.quantity = 20000;  // exactly 400
  v = validate_order_intent(many, row(kSbin, "SBIN", "SBIN", "NSE", 1));
  EXPECT_EQ(protect_and_slice_leg(rig.state, *v)->size(), 400u);

  // No freeze limits: one slice, the disclosed quantity kept.
  o.freeze_limits.reset();
  auto one = protect_and_slice_leg(rig.state, checked(o));
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].disclosed_quantity, 150);
}

TEST(MarginRejection, ClassifiesOrderEvents) {
  // A null for filled leaves the field out altogether, which is how the case without a filled
  // quantity is built.
  auto order = [](const char* status, nlohmann::json filled, nlohmann::json message) {
    nlohmann::json o = {{"order_id", "1"}, {"status", status}, {"status_message", message}};
    if (!filled.is_null()) o["filled_quantity"] = filled;
    return o;
  };
  EXPECT_TRUE(is_margin_rejection_event(order("REJECTED", 0, "Insufficient funds")));
  EXPECT_TRUE(is_margin_rejection_event(order("REJECTED", 0, "Margin shortfall of 100")));
  EXPECT_TRUE(is_margin_rejection_event(
      order("REJECTED", 0, "RMS:Margin Exceeds, Required:1, Available:0. Insufficient margin")));
  // Mentioning the margin is not enough. The longer RMS text above also contains "Margin Exceeds"
  // but passes because it goes on to say "Insufficient margin".
  EXPECT_FALSE(is_margin_rejection_event(order("REJECTED", 0, "Margin exceeds the limit")));
  // A rejection counts only with a filled quantity that is the integer 0. A partial fill of 25, a
  // floating-point 0.0 and a missing field are each turned down.
  EXPECT_FALSE(is_margin_rejection_event(order("REJECTED", 25, "Insufficient funds")));
  EXPECT_FALSE(is_margin_rejection_event(order("REJECTED", 0.0, "Insufficient funds")));
  EXPECT_FALSE(is_margin_rejection_event(order("REJECTED", nullptr, "Insufficient funds")));
  // The status is compared with its case, so lower-case "rejected" does not match.
  EXPECT_FALSE(is_margin_rejection_event(order("rejected", 0, "Insufficient funds")));
  EXPECT_FALSE(is_margin_rejection_event(order("CANCELLED", 0, "Insufficient funds")));
  EXPECT_FALSE(is_margin_rejection_event(order("REJECTED", 0, nullptr)));
  // An event that is not an object gives false and does not throw.
  EXPECT_FALSE(is_margin_rejection_event(nlohmann::json::array()));
}

TEST(MarginRejection, AttemptsShrinkToWholeLots) {
  struct Row {
    std::int64_t requested;
    std::uint32_t lot;
    std::vector<std::int64_t> attempts;
  };
  // Attempts 0 to 3 ask for the whole, three quarters, half and a quarter, rounded up to whole
  // lots. For 1300 at lot 100 the 13 lots become 9.75, 6.5 and 3.25, hence 1000, 700 and 400. A
  // single lot cannot shrink, so 75 stays 75 in all four attempts.
  for (const Row& r : {Row{1800, 75, {1800, 1350, 900, 450}}, Row{1000, 50, {1000, 750, 500, 250}},
                       Row{1300, 100, {1300, 1000, 700, 400}}, Row{150, 75, {150, 150, 75, 75}},
                       Row{75, 75, {75, 75, 75, 75}}}) {
    std::vector<std::int64_t> got;
    for (std::uint64_t a = 0; a < 4; ++a)
      got.push_back(margin_attempt_quantity(r.requested, r.lot, a));
    EXPECT_EQ(got, r.attempts) << r.requested << " lot " << r.lot;
  }
  // Exact far beyond what a double would keep.
  const std::int64_t big = 9'000'000'000'000'000'000LL;
  // The expected value divides first because big * 3 would overflow 64 bits. Nothing is lost, as
  // big is divisible by 4.
  EXPECT_EQ(margin_attempt_quantity(big, 1, 1), big / 4 * 3);
}

struct ExitTest : ::testing::Test {
  // Each exit test starts with a long position of 150 in the rig's book.
  ExitTest() { rig.set_position(150); }
  // Any quantity (the lot rule is the validation's, not the exit check's).
  ValidatedLeg exit_leg(std::string side, std::int64_t quantity) {
    OrderIntent o = leg(std::move(side), 75);
    o.exit_position = true;
    ValidatedLeg v = checked(o);
    // The leg is validated with one lot of 75 and gets its real quantity afterwards. This lets a
    // test try 76, just past a limit, which the lot rule would have refused.
    v.quantity = quantity;
    return v;
  }
  std::expected<void, ApiError> check(std::string side, std::int64_t q) {
    return reconcile_exit_quantity(rig.state, exit_leg(std::move(side), q), rig.generation);
  }
  // Booking the same order ID again replaces the earlier record, which is how a test shows an
  // order moving on. The lock is released on return, before the check reads the book.
  void book(KiteOrder o) {
    std::lock_guard lk(rig.state.trading->mu);
    rig.state.trading->value.orders[o.order_id] = o;
  }
  BatchRig rig;
};

TEST_F(ExitTest, OpenExitsInTheBookCountAsPending) {
  EXPECT_TRUE(check("SELL", 150).has_value());
  book(nfo_order("X1", "SELL", 75, 0, 0.0, "OPEN"));
  // Of the 150 held, 75 are already being sold by X1, so 75 more fit and 150 do not.
  EXPECT_TRUE(check("SELL", 75).has_value());
  EXPECT_EQ(check("SELL", 150).error(), ApiError::input(kExceeds));
  // 50 of the 75 filled: net 100, 25 pending.
  rig.set_position(100);
  book(nfo_order("X1", "SELL", 75, 50, 100.0, "OPEN"));
  // Only the unfilled part of X1 is pending: 100 less 25 leaves 75, so 75 passes and 76 is
  // refused.
  EXPECT_TRUE(check("SELL", 75).has_value());
  EXPECT_EQ(check("SELL", 76).error(), ApiError::input(kExceeds));
  // Left out when it is the order being changed.
  EXPECT_TRUE(
      reconcile_exit_quantity(rig.state, exit_leg("SELL", 100), rig.generation, "X1").has_value());
}

TEST_F(ExitTest, LedgerEntriesOfThisLoginCountUntilTheBookHasThem) {
  // A1 is acknowledged but not in the book yet. Its 75 still reduce what may be exited from 150 to
  // 75, otherwise two exits sent in quick succession could close the same quantity twice.
  auto ack = record_acknowledged_placement(*rig.state.kite_session, *rig.state.placement_ledger,
                                           rig.generation, "A1", exit_leg("SELL", 75));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(check("SELL", 150).error(), ApiError::input(kExceeds));
  // Once the book holds it, it counts only there (and a final one not at all).
  book(nfo_order("A1", "SELL", 75, 0, 0.0, "CANCELLED"));
  EXPECT_TRUE(check("SELL", 150).has_value());

  // A placement with an unknown outcome may have reached Kite, so its quantity is held back as if
  // it were open.
  ASSERT_TRUE(record_unknown_placement(*rig.state.kite_session, *rig.state.placement_ledger,
                                       rig.generation, exit_leg("SELL", 75)));
  EXPECT_EQ(check("SELL", 150).error(), ApiError::input(kExceeds));
  // Entries of an earlier login are ignored.
  rig.log_in();
  rig.make_ready();
  EXPECT_TRUE(
      reconcile_exit_quantity(rig.state, exit_leg("SELL", 150), rig.kite.store->generation())
          .has_value());
}

TEST_F(ExitTest, SideAndExistence) {
  // The position is long, so a BUY would add to it and is not an exit.
  EXPECT_EQ(check("BUY", 75).error(),
            ApiError::input("Exit side does not oppose the current net position"));
  // A net of 0 is opposed by no side, so even a SELL is refused while the entry is still in the
  // book.
  rig.set_position(0);
  EXPECT_EQ(check("SELL", 75).error(),
            ApiError::input("Exit side does not oppose the current net position"));
  rig.set_position(-75);
  EXPECT_TRUE(check("BUY", 75).has_value());
  {
    std::lock_guard lk(rig.state.trading->mu);
    // With the entry gone altogether the message differs from the one for a net of 0.
    rig.state.trading->value.positions.clear();
  }
  EXPECT_EQ(check("BUY", 75).error(), ApiError::input("The position to exit no longer exists"));
  // Not an exit: always passes.
  EXPECT_TRUE(reconcile_exit_quantity(rig.state, checked(leg("BUY", 75)), rig.generation));
}

}  // namespace
}  // namespace zerodha_backend::trading::execution
