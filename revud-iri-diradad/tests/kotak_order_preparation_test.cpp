// The preparation of a Kotak batch's legs: registry lookups, market protection on the 0.05
// tick, freeze-limit slices of whole lots, every refusal text, and the place payload's texts.

#include "revud-iri-diradad/src/trading/batch/prepare.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace {

using namespace revud_iri_diradad;
using namespace revud_iri_diradad::trading;
using batch::PreparedLeg;
using market::registry::KotakInstrument;
using orders::ExchangeSegment;
using orders::OrderType;
using orders::ProductType;
using orders::TransactionType;
using routes::PlaceOrderRouteRequest;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

KotakInstrument row(std::string token, std::string symbol, std::optional<std::string> name,
                    std::optional<std::int64_t> lot, std::string segment = "nse_fo") {
  KotakInstrument r;
  r.instrument_token = std::move(token);
  r.exchange_segment = std::move(segment);
  r.trading_symbol = std::move(symbol);
  r.instrument_name = std::move(name);
  r.lot_size = lot;
  return r;
}

market::registry::InstrumentRegistry registry() {
  return market::registry::kotak_build_registry({
      row("111", "NIFTY26MAR22000CE", "NIFTY", 25),
      row("222", "BANKNIFTY26MAR48000PE", "banknifty", 15),
      row("333", "XYZ26MARFUT", std::nullopt, 25),
      row("444", "RELIANCE26MARFUT", "RELIANCE", 250),
      row("555", "NIFTY26MAR22100CE", "NIFTY", std::nullopt),
      row("11536", "TCS-EQ", "TCS", 1, "nse_cm"),
  });
}

PlaceOrderRouteRequest leg(std::string token, TransactionType side, OrderType type,
                           std::int64_t qty, double price = 0.0) {
  PlaceOrderRouteRequest r;
  r.instrument_token = std::move(token);
  r.exchange_segment = ExchangeSegment::NseFo;
  r.product_type = ProductType::Nrml;
  r.order_type = type;
  r.transaction_type = side;
  r.quantity = qty;
  r.price = price;
  return r;
}

PlaceOrderRouteRequest market_leg(std::string token, TransactionType side, double pct,
                                  std::int64_t qty = 25) {
  auto r = leg(std::move(token), side, OrderType::Market, qty);
  r.market_protection_pct = pct;
  return r;
}

PlaceOrderRouteRequest sliced(std::string token, std::int64_t qty,
                              std::map<std::string, std::int64_t> freeze) {
  auto r = leg(std::move(token), TransactionType::Buy, OrderType::Limit, qty, 101.5);
  r.freeze_limits = std::move(freeze);
  r.disclosed_quantity = 5;
  return r;
}

class PreparationTest : public ::testing::Test {
 protected:
  batch::KotakPreparedLegs prepare(const std::vector<PlaceOrderRouteRequest>& legs) {
    return batch::prepare_order_leg(legs, reg, prices);
  }
  // The one refusal of a one-leg batch.
  std::string refusal(const PlaceOrderRouteRequest& l) {
    auto out = prepare({l});
    EXPECT_TRUE(out.legs.empty());
    if (out.refused.size() != 1) return "<" + std::to_string(out.refused.size()) + " refusals>";
    EXPECT_EQ(out.refused[0].source_index, 0u);
    return out.refused[0].error;
  }
  std::string price_text(const PreparedLeg& l) {
    auto p = batch::kotak_place_payload_from_leg(l, reg);
    return p ? p->pr : "<" + error::kotak_error_display(p.error()) + ">";
  }

  market::registry::InstrumentRegistry reg = registry();
  market::broadcast::KotakMarketState prices;
};

// --- market protection

TEST_F(PreparationTest, ProtectedPricesAreWholeTicksBeyondTheLastPrice) {
  struct Case {
    TransactionType side;
    double ltp;
    double pct;
    const char* pr;
  };
  const Case cases[] = {
      {TransactionType::Buy, 100, 2, "102"},
      {TransactionType::Sell, 100, 2, "98"},
      // The rounded price equals the LTP: one tick further.
      {TransactionType::Buy, 100, 0.01, "100.05"},
      {TransactionType::Sell, 100, 0.01, "99.95"},
      // Nudged to 0, then the floor of one tick.
      {TransactionType::Sell, 0.05, 10, "0.05"},
      {TransactionType::Sell, 10, 150, "0.05"},
      // 7 ticks: 7 x 0.05 would write 0.35000000000000003.
      {TransactionType::Sell, 0.4, 10, "0.35"},
      {TransactionType::Buy, 33.33, 1.5, "33.85"},
      {TransactionType::Sell, 245.35, 3, "238"},
      {TransactionType::Buy, 1234.5, 0.5, "1240.65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ltp) + " " + std::to_string(c.pct));
    prices.kotak_record_quote("nse_fo", "111", c.ltp);
    auto out = prepare({market_leg("111", c.side, c.pct)});
    ASSERT_TRUE(out.refused.empty()) << out.refused[0].error;
    ASSERT_EQ(out.legs.size(), 1u);
    EXPECT_EQ(out.legs[0].order_type, OrderType::Limit);
    EXPECT_EQ(price_text(out.legs[0]), c.pr);
    auto payload = batch::kotak_place_payload_from_leg(out.legs[0], reg);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->pt, "L");
    // Never more than the tick's two decimals.
    const auto dot = payload->pr.find('.');
    EXPECT_TRUE(dot == std::string::npos || payload->pr.size() - dot - 1 <= 2) << payload->pr;
  }
}

TEST_F(PreparationTest, WithoutAPositivePercentageAMarketLegStaysAMarketLeg) {
  prices.kotak_record_quote("nse_fo", "111", 100);
  std::vector<PlaceOrderRouteRequest> legs;
  for (double pct : {0.0, -2.0, kNaN}) {
    auto l = market_leg("111", TransactionType::Buy, pct);
    l.price = 7.5;
    legs.push_back(l);
  }
  auto absent = leg("111", TransactionType::Sell, OrderType::Market, 25, 7.5);
  legs.push_back(absent);
  // A limit leg keeps its price, and no LTP is read for it (555 has none).
  auto limit = leg("555", TransactionType::Buy, OrderType::Limit, 25, 101.25);
  limit.market_protection_pct = 5;
  legs.push_back(limit);
  auto out = prepare(legs);
  ASSERT_TRUE(out.refused.empty()) << out.refused[0].error;
  ASSERT_EQ(out.legs.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out.legs[i].order_type, OrderType::Market) << i;
    EXPECT_EQ(price_text(out.legs[i]), "7.5") << i;
    EXPECT_EQ(out.legs[i].source_index, i);
  }
  EXPECT_EQ(out.legs[4].order_type, OrderType::Limit);
  EXPECT_EQ(price_text(out.legs[4]), "101.25");
}

TEST(MarketProtectionPrice, RefusesAnUnusableLastPriceOrPercentage) {
  PreparedLeg l;
  l.instrument_token = "111";
  l.price = 7.5;
  l.order_type = OrderType::Market;
  struct Case {
    double ltp;
    double pct;
    const char* display;
  };
  const Case cases[] = {
      {0, 2, "kotak api error: LTP unavailable for instrument 111"},
      {-1, 2, "kotak api error: LTP unavailable for instrument 111"},
      {kNaN, 2, "kotak api error: LTP unavailable for instrument 111"},
      {kInf, 2, "kotak api error: LTP unavailable for instrument 111"},
      {100, kInf, "kotak api error: invalid market protection percentage inf"},
      {100, kNaN, "kotak api error: invalid market protection percentage NaN"},
      {100, 0, "kotak api error: invalid market protection percentage 0"},
      {100, -0.5, "kotak api error: invalid market protection percentage -0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    PreparedLeg copy = l;
    auto r = batch::market_protection_price(copy, c.ltp, c.pct);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KotakError::Kind::Kotak);
    EXPECT_EQ(error::kotak_error_display(r.error()), c.display);
    EXPECT_EQ(copy, l);
  }
}

// --- freeze-limit slices

TEST(SplitByFreezeLimit, WholeLotsWithTheRemainderInTheLastSlice) {
  struct Case {
    std::int64_t q, f, l;
    std::vector<std::int64_t> slices;
    bool disclosed_kept;
  };
  const Case cases[] = {
      {260, 100, 25, {100, 100, 60}, false},
      {200, 90, 25, {75, 75, 50}, false},
      {210, 90, 25, {75, 75, 60}, false},
      {100, 100, 25, {100}, true},
      {101, 100, 25, {101}, false},
      {300, 0, 25, {300}, true},
      {300, -5, 25, {300}, true},
      {300, 100, 0, {300}, true},
      {50, 10, 25, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.q) + "/" + std::to_string(c.f) + "/" + std::to_string(c.l));
    PreparedLeg l;
    l.quantity = c.q;
    l.disclosed_quantity = 5;
    l.instrument_token = "111";
    const auto out = batch::split_by_freeze_limit(l, c.f, c.l);
    std::vector<std::int64_t> got;
    for (const auto& s : out) {
      got.push_back(s.quantity);
      EXPECT_EQ(s.disclosed_quantity,
                c.disclosed_kept ? std::optional<std::int64_t>(5) : std::optional<std::int64_t>(0));
      EXPECT_EQ(s.instrument_token, "111");
    }
    EXPECT_EQ(got, c.slices);
  }
}

TEST_F(PreparationTest, SlicesOfOneLegStayTogetherInRequestOrder) {
  auto plain = leg("11536", TransactionType::Sell, OrderType::Limit, 40, 3500);
  plain.exchange_segment = ExchangeSegment::NseCm;
  auto out = prepare({sliced("111", 260, {{"NIFTY", 100}}), plain,
                      sliced("222", 50, {{"BANKNIFTY", 30}, {"NIFTY", 100}})});
  ASSERT_TRUE(out.refused.empty()) << out.refused[0].error;
  std::vector<std::pair<std::size_t, std::int64_t>> got;
  for (const auto& l : out.legs) got.emplace_back(l.source_index, l.quantity);
  // BANKNIFTY: freeze 30 with lot 15 gives 30 and 20 (the 5 over 45 joins the last).
  const std::vector<std::pair<std::size_t, std::int64_t>> want = {{0, 100}, {0, 100}, {0, 60},
                                                                  {1, 40},  {2, 30},  {2, 20}};
  EXPECT_EQ(got, want);
}

TEST_F(PreparationTest, AFreezeLimitBelowOneLotRefusesTheLeg) {
  auto out = prepare({sliced("111", 50, {{"NIFTY", 10}}), sliced("111", 50, {{"NIFTY", 50}})});
  ASSERT_EQ(out.refused.size(), 1u);
  EXPECT_EQ(out.refused[0], (batch::KotakLegRefusal{
                                "freeze limit 10 is below one lot of 25 for instrument 111", 0}));
  ASSERT_EQ(out.legs.size(), 1u);
  EXPECT_EQ(out.legs[0].source_index, 1u);
  // Not above the freeze quantity: one slice, however small the freeze limit.
  auto small = prepare({sliced("111", 10, {{"NIFTY", 10}})});
  EXPECT_TRUE(small.refused.empty());
  EXPECT_EQ(small.legs.size(), 1u);
}

// --- refusals

TEST_F(PreparationTest, EveryRefusalText) {
  prices.kotak_record_quote("nse_fo", "222", 0);
  auto other_segment = leg("111", TransactionType::Buy, OrderType::Limit, 25, 1);
  other_segment.exchange_segment = ExchangeSegment::BseFo;
  auto inf_pct = market_leg("111", TransactionType::Buy, kInf);
  auto huge_pct = market_leg("111", TransactionType::Buy, 1e300);
  auto huge_price = leg("111", TransactionType::Buy, OrderType::Limit, 25, 1);
  huge_price.price = 1e300;
  auto inf_price = leg("111", TransactionType::Buy, OrderType::Limit, 25, 1);
  inf_price.price = kInf;
  auto huge_trigger = leg("111", TransactionType::Buy, OrderType::StopLoss, 25, 1);
  huge_trigger.trigger_price = 10'000'000.05;
  prices.kotak_record_quote("nse_fo", "111", 100);
  struct Case {
    PlaceOrderRouteRequest leg;
    const char* text;
  };
  const Case cases[] = {
      {leg("999", TransactionType::Buy, OrderType::Limit, 25, 1),
       "instrument not found in registry: nse_fo/999"},
      {other_segment, "instrument not found in registry: bse_fo/111"},
      {market_leg("555", TransactionType::Buy, 2),
       "LTP unavailable for instrument 555; cannot apply market protection"},
      {market_leg("222", TransactionType::Sell, 2),
       "kotak api error: LTP unavailable for instrument 222"},
      {inf_pct, "kotak api error: invalid market protection percentage inf"},
      {huge_pct, "Market protection must be finite and at most 10000000"},
      {huge_price, "Price must be finite and at most 10000000"},
      {inf_price, "Price must be finite and at most 10000000"},
      {huge_trigger, "Trigger price must be finite and at most 10000000"},
      {sliced("333", 100, {{"NIFTY", 50}}), "kotak api error: instrument name missing for 333"},
      {sliced("444", 500, {{"NIFTY", 50}}), "kotak api error: unknown underlying name: RELIANCE"},
      {sliced("111", 100, {{"BANKNIFTY", 50}}), "freeze limit not configured for index NIFTY"},
      {sliced("111", 100, {{"nifty", 50}}), "freeze limit not configured for index NIFTY"},
      {sliced("555", 100, {{"NIFTY", 50}}), "lot size unknown for instrument 555"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.leg), c.text);
  }
  // The bound itself is a price like any other.
  auto at_bound = leg("111", TransactionType::Buy, OrderType::Limit, 25, 1);
  at_bound.price = 10'000'000.0;
  EXPECT_EQ(prepare({at_bound}).legs.size(), 1u);
  // A leg without freeze limits is never sliced, whatever its size.
  auto big = prepare({leg("444", TransactionType::Buy, OrderType::Limit, 100000, 1)});
  ASSERT_EQ(big.legs.size(), 1u);
  EXPECT_EQ(big.legs[0].quantity, 100000);
}

TEST_F(PreparationTest, RefusalsKeepTheirSourceIndexAndTheOtherLegsGoOn) {
  auto out = prepare({leg("999", TransactionType::Buy, OrderType::Limit, 25, 1),
                      leg("111", TransactionType::Buy, OrderType::Limit, 25, 1),
                      market_leg("555", TransactionType::Sell, 1)});
  ASSERT_EQ(out.refused.size(), 2u);
  EXPECT_EQ(out.refused[0].source_index, 0u);
  EXPECT_EQ(out.refused[1].source_index, 2u);
  ASSERT_EQ(out.legs.size(), 1u);
  EXPECT_EQ(out.legs[0].source_index, 1u);
}

// --- the place payload

TEST_F(PreparationTest, EachPreparedLegKeepsItsRegistryRow) {
  auto equity = leg("11536", TransactionType::Sell, OrderType::Limit, 1, 3.0);
  equity.exchange_segment = ExchangeSegment::NseCm;
  // A refused leg, a leg cut into 50 and 25, and one of another segment.
  auto out = prepare({leg("999", TransactionType::Buy, OrderType::Limit, 25, 1.0),
                      sliced("111", 75, {{"NIFTY", 50}}), equity});
  ASSERT_EQ(out.legs.size(), 3u);
  ASSERT_EQ(out.rows.size(), out.legs.size());
  for (std::size_t i = 0; i < out.legs.size(); ++i) {
    ASSERT_NE(out.rows[i], nullptr);
    EXPECT_EQ(out.rows[i]->instrument_token, out.legs[i].instrument_token);
    // The payload from the row is the one the registry lookup makes.
    auto looked_up = batch::kotak_place_payload_from_leg(out.legs[i], reg);
    ASSERT_TRUE(looked_up);
    EXPECT_EQ(batch::kotak_place_payload_from_leg(out.legs[i], *out.rows[i]), *looked_up);
  }
  EXPECT_EQ(out.rows[2]->trading_symbol, "TCS-EQ");
}

TEST_F(PreparationTest, ThePlacePayloadOfAPreparedLeg) {
  auto l = leg("111", TransactionType::Sell, OrderType::StopLoss, 75, 100.0);
  l.trigger_price = 99.5;
  l.validity = "IOC";
  l.product_type = ProductType::Mis;
  auto out = prepare({l, leg("111", TransactionType::Buy, OrderType::Limit, 25, 0.1)});
  ASSERT_EQ(out.legs.size(), 2u);
  auto p = batch::kotak_place_payload_from_leg(out.legs[0], reg);
  ASSERT_TRUE(p);
  EXPECT_EQ(foundation::json::write(orders::kotak_place_payload_record(*p)),
            R"({"am":"NO","dq":"0","es":"nse_fo","mp":"0","pc":"MIS","pf":"N","pr":"100",)"
            R"("pt":"SL","qt":"75","rt":"IOC","tp":"99.5","ts":"NIFTY26MAR22000CE","tt":"S"})");
  auto q = batch::kotak_place_payload_from_leg(out.legs[1], reg);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->pr, "0.1");
  EXPECT_EQ(q->tp, "0");
  EXPECT_EQ(q->rt, "DAY");
  // The registry copy lost the instrument between preparation and conversion.
  auto empty = market::registry::kotak_build_registry({});
  auto missing = batch::kotak_place_payload_from_leg(out.legs[0], empty);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error::kotak_error_display(missing.error()),
            "kotak api error: instrument not found in registry: nse_fo/111");
}

}  // namespace
