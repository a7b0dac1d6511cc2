// Market protection at dispatch: the limit's rounding, the installed hook over a state with a
// catalog and quotes, and the slot's answer with and without a hook.
#include "fyers-backend/src/client/protection.h"

#include "broker-core/src/market/tick.h"
#include "fyers-backend/tests/backend_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace fyers_test {
namespace {

using fyers_backend::client::apply_fyers_market_protection;
using fyers_backend::client::fyers_apply_protection_hook;
using fyers_backend::client::fyers_install_market_protection;
using fyers_backend::client::fyers_protected_limit;
using nlohmann::json;

constexpr std::uint32_t kToken = 4101;
// One text answers both an old quote and a token that has no quote.
constexpr std::string_view kStale =
    "A fresh Fyers quote is required at dispatch for market protection; order was not sent";

// A buy rounds up to a whole tick and a sell rounds down. 104.339 / 0.05 is 2086.78, so a buy
// takes 2087 ticks, 104.35; 98.261 / 0.05 is 1965.22, so a sell takes 1965 ticks, 98.25.
TEST(ProtectedLimit, SnapsToTheTickAndWritesItsDecimals) {
  struct Case {
    double raw;
    double tick;
    bool buy;
    double limit;
  };
  // Products such as 1.1 * 11.0 carry binary rounding noise on a price that is already on a tick,
  // and a bare ceiling could push 12.1 up to 12.15. The 10.00011 rows mark the other side: about
  // 0.044 of a 0.0025 tick counts as a real excess, so the buy goes up to 10.0025.
  const Case cases[] = {
      {105.0, 0.05, true, 105.0},         {95.0, 0.05, false, 95.0},
      {104.339, 0.05, true, 104.35},      {98.261, 0.05, false, 98.25},
      {1.1 * 11.0, 0.05, true, 12.1},     {0.98 * 95.0, 0.05, false, 93.1},
      {1.01 * 101.3, 0.05, true, 102.35}, {0.99 * 101.3, 0.05, false, 100.25},
      {1.02 * 105.0, 0.05, true, 107.1},  {10.00011, 0.0025, true, 10.0025},
      {10.00011, 0.0025, false, 10.0},    {250.4, 1.0, true, 251.0},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ on doubles is exact, so the result must be the very double that the decimal
    // literal gives. A bare tick count times 0.05 can differ from it in the last bit.
    EXPECT_EQ(fyers_protected_limit(c.raw, c.tick, c.buy), c.limit) << c.raw << " " << c.tick;
  }
  // A tick of zero or less gives NaN, which compares unequal even to itself, hence isnan.
  EXPECT_TRUE(std::isnan(fyers_protected_limit(100.0, 0.0, true)));
  EXPECT_TRUE(std::isnan(fyers_protected_limit(100.0, -0.05, false)));
}

// Starts each test with one option in the catalog and a quote of 100 for it, so that a test
// changes just what it is about. The state, clock and runtime come from FyersRig.
class ProtectionTest : public FyersRig {
 protected:
  ProtectionTest() {
    install_catalog({option_record(kToken, "NIFTY", "2026-03-26", 22000.0)});
    quote(100.0);
  }

  // The quote store is shared state, so it is written under quotes_mu. No time is set on the tick;
  // tests age a quote by moving wall_.
  void quote(double last) {
    broker_core::market::Tick tick;
    tick.instrument_token = kToken;
    tick.last_price = last;
    std::lock_guard lock(state().quotes_mu);
    state().quotes.store_tick(tick);
  }

  // limitPrice starts at 1.0, which no case expects back, so an order left unpriced shows up. A
  // stop of 0 means the last price alone is the base.
  static json order(int side, json protection, double stop = 0.0) {
    return json{{"symbol", "NSE:NIFTY4101CE"},
                {"qty", 75},
                {"type", 1},
                {"side", side},
                {"productType", "INTRADAY"},
                {"limitPrice", 1.0},
                {"stopPrice", stop},
                {"validity", "DAY"},
                {"_halvex_protection", std::move(protection)}};
  }
  // Both values are json rather than numbers so that tests can pass null, text, floats and
  // integers out of range.
  static json protection(json percent, json token = kToken) {
    return json{{"percent", std::move(percent)}, {"token", std::move(token)}};
  }

  // The result has two layers: an error when the order is refused, otherwise an optional body that
  // is empty when the order goes out unchanged.
  fyers_backend::client::FyersProtectedBody apply(const json& body) {
    return apply_fyers_market_protection(state_, body);
  }
};

// A priced body: the same order, `limitPrice` replaced, the key gone.
TEST_F(ProtectionTest, PricesFromTheFreshQuote) {
  struct Case {
    int side;
    double last;
    double percent;
    double stop;
    double limit;
  };
  // The base is the last price or the stop, whichever is worse for the order. A buy at 250 with a
  // stop of 260 gives 260 * 1.01 = 262.6, but with a stop of 240 it stays on 250 and gives 252.5.
  // A sell at 250 with a stop of 240 gives 240 * 0.99 = 237.6. The result is then rounded to the
  // tick, as 101.3 * 1.03 = 104.339 becomes 104.35.
  const Case cases[] = {
      {1, 100.0, 5, 0, 105.0},   {-1, 100.0, 5, 0, 95.0},     {1, 101.3, 3, 0, 104.35},
      {-1, 101.3, 3, 0, 98.25},  {1, 250.0, 1, 260.0, 262.6}, {-1, 250.0, 1, 240.0, 237.6},
      {1, 100.0, 2, 0, 102.0},   {-1, 100.0, 2, 0, 98.0},     {1, 101.3, 1, 0, 102.35},
      {-1, 101.3, 1, 0, 100.25}, {1, 100.0, 2, 105.0, 107.1}, {-1, 100.0, 2, 95.0, 93.1},
      {1, 11.0, 10, 0, 12.1},    {1, 100.0, 100, 0, 200.0},   {1, 250.0, 1, 240.0, 252.5},
  };
  for (const auto& c : cases) {
    quote(c.last);
    const json body = order(c.side, protection(c.percent), c.stop);
    auto priced = apply(body);
    ASSERT_TRUE(priced && *priced) << c.last << " " << c.percent;
    // Comparing the whole body shows that nothing but the limit and the protection key changed.
    json expected = body;
    expected.erase("_halvex_protection");
    expected["limitPrice"] = c.limit;
    EXPECT_EQ(**priced, expected) << c.last << " " << c.percent << " " << c.stop;
    // Json equality takes 200 and 200.0 as the same, so the stored type needs its own check.
    EXPECT_TRUE((**priced)["limitPrice"].is_number_float());
  }
}

TEST_F(ProtectionTest, RefusesWhatItCannotPrice) {
  struct Case {
    json body;
    std::string text;
  };
  const std::string token_text = "Invalid Fyers protected token; order was not sent";
  const std::string percent_text = "Invalid Fyers protection percentage; order was not sent";
  const std::string limit_text = "Invalid Fyers protection limit; order was not sent";
  // 4294967296 is 2^32, one past the largest 32-bit token, and must be refused rather than cut
  // down to 0. The percentage must be above 0 and at most 100. A sell at 100 percent passes that
  // range but prices at 100 * 0 = 0, so it fails later, with the limit text.
  const Case cases[] = {
      {order(1, protection(1, 4294967296ULL)), token_text},
      {order(1, protection(1, -1)), token_text},
      {order(1, protection(1, 12.0)), token_text},
      {order(1, protection(1, "4101")), token_text},
      {order(1, json{{"percent", 1}}), token_text},
      {order(1, json::array({kToken, 1})), token_text},
      {order(1, protection(1, 9999)), "Fyers instrument is absent from the current catalog"},
      {order(1, protection(0)), percent_text},
      {order(1, protection(-1)), percent_text},
      {order(1, protection(100.5)), percent_text},
      {order(1, protection(nullptr)), percent_text},
      {order(1, protection("2")), percent_text},
      {order(1, json{{"token", kToken}}), percent_text},
      {order(-1, protection(100)), limit_text},
  };
  for (const auto& c : cases) {
    auto priced = apply(c.body);
    ASSERT_FALSE(priced) << c.body.dump();
    EXPECT_EQ(priced.error(), c.text) << c.body.dump();
  }
}

// Json equality would accept 1.0 as 1, so the type has to count as well. Any other value here is
// priced as a sell: 100 * 0.95 = 95.
TEST_F(ProtectionTest, SideIsABuyOnlyForTheInteger1) {
  for (const json& side : {json(1.0), json("1"), json(nullptr)}) {
    json body = order(1, protection(5));
    body["side"] = side;
    auto priced = apply(body);
    ASSERT_TRUE(priced && *priced);
    EXPECT_EQ((**priced)["limitPrice"], 95.0) << side.dump();
  }
}

TEST_F(ProtectionTest, TickSizeZeroGivesTheLimitText) {
  auto record = option_record(kToken, "NIFTY", "2026-03-26", 22000.0);
  // A zero tick makes fyers_protected_limit return NaN, which must end as a refusal and not reach
  // the order.
  record.tick = 0.0;
  install_catalog({record});
  auto priced = apply(order(1, protection(5)));
  ASSERT_FALSE(priced);
  EXPECT_EQ(priced.error(), "Invalid Fyers protection limit; order was not sent");
}

TEST_F(ProtectionTest, AQuoteSixteenSecondsOldIsNotFresh) {
  // At 15 seconds the quote still counts as fresh and at 16 it does not.
  wall_->advance(15s);
  EXPECT_TRUE(apply(order(1, protection(5))).has_value());
  wall_->advance(1s);
  auto priced = apply(order(1, protection(5)));
  ASSERT_FALSE(priced);
  EXPECT_EQ(priced.error(), kStale);
  // Back at the starting time the same quote prices again, so a stale answer leaves no mark on it.
  wall_->advance(-16s);
  EXPECT_TRUE(apply(order(1, protection(5))).has_value());
  // A token with no quote at all.
  install_catalog({option_record(kToken, "NIFTY", "2026-03-26", 22000.0),
                   option_record(4102, "NIFTY", "2026-03-26", 22050.0)});
  // Token 4102 is in the catalog, so the refusal is about its quote and not about an unknown
  // instrument.
  priced = apply(order(1, protection(5, 4102)));
  ASSERT_FALSE(priced);
  EXPECT_EQ(priced.error(), kStale);
}

TEST_F(ProtectionTest, AReleasedStateRefusesProtectedBodiesOnly) {
  std::weak_ptr<const FyersState> gone;
  {
    auto other = std::make_shared<int>(0);
    // The aliasing constructor shares ownership of the int while pointing at no state. When the
    // block ends the int is freed and the weak pointer expires, without a FyersState being built.
    gone = std::shared_ptr<const FyersState>(other, nullptr);
  }
  auto priced = apply_fyers_market_protection(gone, order(1, protection(5)));
  ASSERT_FALSE(priced);
  EXPECT_EQ(priced.error(), "Fyers backend stopped; order was not sent");
  // An order without the protection key needs nothing from the state, so it passes even when the
  // state is gone.
  json plain = order(1, protection(5));
  plain.erase("_halvex_protection");
  auto passed = apply_fyers_market_protection(gone, plain);
  ASSERT_TRUE(passed);
  EXPECT_FALSE(passed->has_value());
}

TEST_F(ProtectionTest, TheSlotWithAndWithoutAHook) {
  json plain = order(1, protection(5));
  plain.erase("_halvex_protection");
  auto hooked = [&](std::optional<json> body) {
    return rt_.block_on(fyers_apply_protection_hook(std::move(body), state_->client));
  };
  // No hook: a protected body is refused, every other body goes out as it is.
  auto refused = hooked(order(1, protection(5)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Fyers market protection unavailable; order was not sent");
  for (const std::optional<json>& body :
       {std::optional<json>(plain), std::optional<json>(json::array()), std::optional<json>()}) {
    auto unchanged = hooked(body);
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(unchanged->has_value());
  }
  rt_.block_on(fyers_install_market_protection(state_));
  auto priced = hooked(order(1, protection(5)));
  ASSERT_TRUE(priced && *priced);
  EXPECT_EQ((**priced)["limitPrice"], 105.0);
  EXPECT_FALSE((**priced).contains("_halvex_protection"));
  auto unchanged = hooked(plain);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->has_value());
  // The installed hook holds the state weakly: the client it sits in does not keep it alive.
  std::weak_ptr<FyersState> weak = state_;
  // The client, and the hook inside it, must outlive the state for this check. If the hook held
  // the state strongly, state, client and hook would keep one another alive and the weak pointer
  // below would not expire.
  auto client = state_->client;
  state_.reset();
  EXPECT_TRUE(weak.expired());
  // Calls with the saved client directly, because hooked() reads state_, which is null by now.
  auto stopped = rt_.block_on(fyers_apply_protection_hook(order(1, protection(5)), client));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Fyers backend stopped; order was not sent");
}

}  // namespace
}  // namespace fyers_test
