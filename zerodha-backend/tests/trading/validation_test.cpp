// Order intent validation: every rule's refusal text, the order of the rules, the leg it builds
// and the Kite order form written from it.
#include "zerodha-backend/src/trading/execution/validation.h"

#include "zerodha-backend/tests/trading/execution_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace zerodha_backend::trading::execution {
namespace {

using namespace execution_testing;
using Pairs = foundation::net::QueryPairs;

const app::MasterInstrument kCall = row(kNiftyCall, "NIFTY25DEC26000CE", "NIFTY", "NFO", 75);

struct Case {
  const char* name;
  std::function<void(OrderIntent&, app::MasterInstrument&)> change;
  const char* refusal;  // nullptr: passes
};

class ValidationRules : public ::testing::TestWithParam<Case> {};

TEST_P(ValidationRules, RefuseWithTheRuleText) {
  OrderIntent intent = leg("BUY", 75);
  app::MasterInstrument instrument = kCall;
  GetParam().change(intent, instrument);
  auto r = validate_order_intent(intent, instrument);
  if (GetParam().refusal == nullptr) {
    EXPECT_TRUE(r.has_value()) << kite_testing::describe(r.error());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ApiError::input(GetParam().refusal));
  }
}

constexpr const char* kQty = "Quantity must be a positive multiple of the instrument lot size";
constexpr const char* kLimit =
    "Limit price must be positive and aligned to the instrument tick size";
constexpr const char* kStop = "Stop order requires a positive tick-aligned trigger price";
constexpr const char* kDirection =
    "Stop limit price must be beyond the trigger in the order direction";
constexpr const char* kProtect =
    "Market protection requires MARKET/SL-M and -1 or a percentage in (0,100]";

void market(OrderIntent& o) {
  o.order_type = "MARKET";
  o.price = 0.0;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidationRules,
    ::testing::Values(
        Case{"plain", [](auto&, auto&) {}, nullptr},
        Case{"lower_case_exchange", [](auto& o, auto&) { o.exchange = "nfo"; },
             "Instrument token/exchange does not match the current master"},
        Case{"other_token", [](auto& o, auto&) { o.instrument_token = kNiftyPut; },
             "Instrument token/exchange does not match the current master"},
        Case{"lower_case_side", [](auto& o, auto&) { o.transaction_type = "buy"; },
             "Side must be BUY or SELL"},
        Case{"type", [](auto& o, auto&) { o.order_type = "LMT"; }, "Unsupported order type"},
        Case{"product", [](auto& o, auto&) { o.product = "BO"; }, "Unsupported product"},
        Case{"cnc_on_nfo", [](auto& o, auto&) { o.product = "CNC"; },
             "Derivative instruments require MIS or NRML"},
        Case{"cnc_on_nse",
             [](auto& o, auto& i) {
               i = row(kSbin, "SBIN", "SBIN", "NSE", 1);
               o = leg("BUY", 10, kSbin);
               o.product = "CNC";
             },
             nullptr},
        Case{"mtf_on_nse",
             [](auto& o, auto& i) {
               i = row(kSbin, "SBIN", "SBIN", "NSE", 1);
               o = leg("BUY", 10, kSbin);
               o.product = "MTF";
             },
             nullptr},
        Case{"validity", [](auto& o, auto&) { o.validity = "GTT"; },
             "Supported validity is DAY or IOC"},
        Case{"ioc_on_mcx",
             [](auto& o, auto& i) {
               i = row(kGold, "GOLDM26JANFUT", "GOLDM", "MCX", 1, 1.0);
               o = leg("BUY", 1, kGold);
               o.validity = "IOC";
             },
             "Kite requires DAY validity on MCX"},
        Case{"day_on_mcx",
             [](auto& o, auto& i) {
               i = row(kGold, "GOLDM26JANFUT", "GOLDM", "MCX", 1, 1.0);
               o = leg("BUY", 1, kGold);
             },
             nullptr},
        Case{"variety", [](auto& o, auto&) { o.variety = "co"; },
             "Placement supports regular and amo varieties"},
        Case{"amo", [](auto& o, auto&) { o.variety = "amo"; }, nullptr},
        Case{"zero_quantity", [](auto& o, auto&) { o.quantity = 0; }, kQty},
        Case{"negative_quantity", [](auto& o, auto&) { o.quantity = -75; }, kQty},
        Case{"not_a_lot_multiple", [](auto& o, auto&) { o.quantity = 100; }, kQty},
        Case{"lot_zero", [](auto&, auto& i) { i.lot_size = 0; }, kQty},
        Case{"market_price_zero", [](auto& o, auto&) { market(o); }, nullptr},
        Case{"market_negative_price",
             [](auto& o, auto&) {
               market(o);
               o.price = -0.5;
             },
             "Price must be finite and nonnegative"},
        Case{"nan_price",
             [](auto& o, auto&) { o.price = std::numeric_limits<double>::quiet_NaN(); },
             "Price must be finite and nonnegative"},
        Case{"price_1e300", [](auto& o, auto&) { o.price = 1e300; },
             "Price must be finite and at most 10000000"},
        Case{"price_at_the_bound", [](auto& o, auto&) { o.price = 10'000'000.0; }, nullptr},
        Case{"price_a_tick_above_the_bound",
             [](auto& o, auto&) { o.price = 10'000'000.05; },
             "Price must be finite and at most 10000000"},
        Case{"infinite_price",
             [](auto& o, auto&) { o.price = std::numeric_limits<double>::infinity(); },
             "Price must be finite and nonnegative"},
        Case{"slm_trigger_1e300",
             [](auto& o, auto&) {
               market(o);
               o.order_type = "SL-M";
               o.trigger_price = 1e300;
             },
             "Trigger price must be finite and at most 10000000"},
        Case{"slm_trigger_at_the_bound",
             [](auto& o, auto&) {
               market(o);
               o.order_type = "SL-M";
               o.trigger_price = 10'000'000.0;
             },
             nullptr},
        Case{"limit_on_tick", [](auto& o, auto&) { o.price = 100.05; }, nullptr},
        Case{"limit_off_tick", [](auto& o, auto&) { o.price = 100.07; }, kLimit},
        Case{"limit_zero", [](auto& o, auto&) { o.price = 0.0; }, kLimit},
        Case{"limit_tick_zero", [](auto&, auto& i) { i.tick_size = 0.0; }, kLimit},
        Case{"sl_buy_above_trigger",
             [](auto& o, auto&) {
               o.order_type = "SL";
               o.price = 101.0;
               o.trigger_price = 100.0;
             },
             nullptr},
        Case{"sl_buy_below_trigger",
             [](auto& o, auto&) {
               o.order_type = "SL";
               o.price = 99.0;
               o.trigger_price = 100.0;
             },
             kDirection},
        Case{"sl_sell_above_trigger",
             [](auto& o, auto&) {
               o.transaction_type = "SELL";
               o.order_type = "SL";
               o.price = 101.0;
               o.trigger_price = 100.0;
             },
             kDirection},
        Case{"slm_without_trigger",
             [](auto& o, auto&) {
               market(o);
               o.order_type = "SL-M";
             },
             kStop},
        Case{"slm_trigger_off_tick",
             [](auto& o, auto&) {
               market(o);
               o.order_type = "SL-M";
               o.trigger_price = 100.01;
             },
             kStop},
        Case{"market_trigger_zero",
             [](auto& o, auto&) {
               market(o);
               o.trigger_price = 0.0;
             },
             nullptr},
        Case{"market_trigger_five",
             [](auto& o, auto&) {
               market(o);
               o.trigger_price = 5.0;
             },
             "Trigger price is only valid for stop orders"},
        Case{"disclosed_all", [](auto& o, auto&) { o.disclosed_quantity = 75; }, nullptr},
        Case{"disclosed_more", [](auto& o, auto&) { o.disclosed_quantity = 76; },
             "Disclosed quantity must lie within the order quantity"},
        Case{"disclosed_negative", [](auto& o, auto&) { o.disclosed_quantity = -1; },
             "Disclosed quantity must lie within the order quantity"},
        Case{"protection_minus_one",
             [](auto& o, auto&) {
               market(o);
               o.market_protection_pct = -1.0;
             },
             nullptr},
        Case{"protection_hundred",
             [](auto& o, auto&) {
               market(o);
               o.market_protection_pct = 100.0;
             },
             nullptr},
        Case{"protection_zero",
             [](auto& o, auto&) {
               market(o);
               o.market_protection_pct = 0.0;
             },
             kProtect},
        Case{"protection_above_hundred",
             [](auto& o, auto&) {
               market(o);
               o.market_protection_pct = 100.5;
             },
             kProtect},
        Case{"protection_minus_two",
             [](auto& o, auto&) {
               market(o);
               o.market_protection_pct = -2.0;
             },
             kProtect},
        Case{"protection_on_limit", [](auto& o, auto&) { o.market_protection_pct = 5.0; },
             kProtect},
        // The first failing rule decides: a bad side is reported before a bad quantity.
        Case{"first_rule_wins",
             [](auto& o, auto&) {
               o.transaction_type = "HOLD";
               o.quantity = 1;
             },
             "Side must be BUY or SELL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Validation, TheLegTakesTheMasterRowAndNormalisesTriggerAndProtection) {
  OrderIntent o = leg("SELL", 150);
  market(o);
  o.price = 12.5;  // accepted, never sent for MARKET
  o.trigger_price = 0.0;
  o.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 1800}};
  o.exit_position = true;
  auto v = validate_order_intent(o, kCall);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->tradingsymbol, "NIFTY25DEC26000CE");
  EXPECT_EQ(v->name, "NIFTY");
  EXPECT_EQ(v->lot_size, 75u);
  EXPECT_DOUBLE_EQ(v->tick_size, 0.05);
  EXPECT_FALSE(v->trigger_price.has_value());
  EXPECT_EQ(v->market_protection, -1.0);
  EXPECT_EQ(v->freeze_limits, o.freeze_limits);
  EXPECT_TRUE(v->exit_position);

  Pairs form = kite_order_form(*v);
  EXPECT_EQ(form, (Pairs{{"exchange", "NFO"},
                         {"tradingsymbol", "NIFTY25DEC26000CE"},
                         {"product", "MIS"},
                         {"transaction_type", "SELL"},
                         {"order_type", "MARKET"},
                         {"quantity", "150"},
                         {"validity", "DAY"},
                         {"autoslice", "false"},
                         {"market_protection", "-1"}}));
}

TEST(Validation, FormsCarryOnlyThePricesTheirOrderTypeUses) {
  OrderIntent limit = leg("BUY", 75);
  limit.price = 24.35;
  limit.disclosed_quantity = 0;
  auto l = validate_order_intent(limit, kCall);
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(l->market_protection.has_value());
  EXPECT_EQ(kite_order_form(*l), (Pairs{{"exchange", "NFO"},
                                        {"tradingsymbol", "NIFTY25DEC26000CE"},
                                        {"product", "MIS"},
                                        {"transaction_type", "BUY"},
                                        {"order_type", "LIMIT"},
                                        {"quantity", "75"},
                                        {"validity", "DAY"},
                                        {"autoslice", "false"},
                                        {"price", "24.35"},
                                        {"disclosed_quantity", "0"}}));

  OrderIntent slm = leg("SELL", 75);
  market(slm);
  slm.order_type = "SL-M";
  slm.trigger_price = 100.0;
  slm.market_protection_pct = 2.5;
  auto s = validate_order_intent(slm, kCall);
  ASSERT_TRUE(s.has_value());
  const Pairs form = kite_order_form(*s);
  EXPECT_EQ(form.back(), (std::pair<std::string, std::string>{"market_protection", "2.5"}));
  EXPECT_EQ(form[form.size() - 2], (std::pair<std::string, std::string>{"trigger_price", "100"}));
  for (const auto& [k, v] : form) EXPECT_NE(k, "price");
}

TEST(Validation, DecimalsAreShortestPlainText) {
  EXPECT_EQ(form_decimal(100.0), "100");
  EXPECT_EQ(form_decimal(24.35), "24.35");
  EXPECT_EQ(form_decimal(-1.0), "-1");
  EXPECT_EQ(form_decimal(0.00001), "0.00001");
  EXPECT_EQ(form_decimal(-0.0), "0");
}

TEST(Validation, TheStoredMasterIsConsultedOffTheAsyncThreads) {
  BatchRig rig;
  auto found = rig.kite.run(validate_leg_in_master(leg("BUY", 75), rig.state));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->tradingsymbol, "NIFTY25DEC26000CE");

  OrderIntent unknown = leg("BUY", 75);
  unknown.instrument_token = 1;
  auto absent = rig.kite.run(validate_leg_in_master(unknown, rig.state));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), ApiError::input("Instrument is absent from the master"));

  auto invalid = rig.kite.run(validate_leg_in_master(leg("BUY", 10), rig.state));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), ApiError::input(kQty));
}

}  // namespace
}  // namespace zerodha_backend::trading::execution
