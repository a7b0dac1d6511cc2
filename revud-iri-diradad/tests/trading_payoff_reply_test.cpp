// The written form of the Kotak payoff reply: keys in their record order, null for what is
// absent and for numbers that are not finite, inside legs and Greeks too.
#include "broker-core/src/payoff/payoff.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace {

namespace core_payoff = broker_core::payoff;

// Fills a payoff result with two legs and compares its complete JSON text, which fixes the key
// order and the form of numbers as well as the values. Infinities and NaN are spread over the
// spot, the range, a curve point, a leg and its Greeks, because each of these is written at a
// different depth. The second leg starts as a copy of the first and then loses its optional
// values, so both ways to reach null appear side by side.
TEST(KotakPayoffReply, LegsAndGreeksWriteNullForAbsentAndNonFiniteNumbers) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  core_payoff::PayoffResult r;
  r.underlying = "NIFTY";
  r.expiry = "2025-03-27";
  r.spot = kNaN;
  r.range = {21000.0, kInf};
  r.expiry_payoff = {{21000.0, -150.0}};
  r.today_payoff = {{21000.0, -kInf}};
  core_payoff::PayoffLeg quoted;
  quoted.symbol = "NIFTY25MAR22000CE";
  quoted.exchange = "nse_fo";
  quoted.product = "NRML";
  quoted.expiry = "27MAR2025";
  quoted.strike = 22000.0;
  quoted.net_qty = -75;
  quoted.multiplier = 1.0;
  quoted.lot_size = 75;
  quoted.avg_price = 120.5;
  quoted.ltp = 118.0;
  quoted.iv = 0.125;
  // Positional, in the order iv, delta, gamma, theta, vega, rho: gamma and theta are the two that
  // must come out as null.
  quoted.greeks = core_payoff::Greeks{0.125, 0.5, kNaN, -kInf, 12.0, 3.5};
  quoted.model_underlying = 22010.0;
  // The first leg never sets its option type and is written as "CE", the default, so the copy has
  // to name its own.
  core_payoff::PayoffLeg unquoted = quoted;
  unquoted.symbol = "NIFTY25MAR22000PE";
  unquoted.option_type = core_payoff::LegKind::Pe;
  unquoted.ltp.reset();
  unquoted.iv = kNaN;
  unquoted.greeks.reset();
  unquoted.estimated = true;
  unquoted.model_underlying.reset();
  r.legs = {quoted, unquoted};
  r.booked_pnl = 250.0;
  r.warnings = {"Quotes are stale"};

  // The result's own Greeks were never set, which is why the last "greeks" key is null too.
  EXPECT_EQ(
      foundation::json::write(core_payoff::payoff_response_to_json(r)),
      R"({"success":true,"underlying":"NIFTY","expiry":"2025-03-27","spot":null,)"
      R"("range":{"min":21000.0,"max":null},"expiry_payoff":[{"price":21000.0,"pnl":-150.0}],)"
      R"("today_payoff":[{"price":21000.0,"pnl":null}],"legs":[)"
      R"({"symbol":"NIFTY25MAR22000CE","exchange":"nse_fo","product":"NRML","expiry":"27MAR2025",)"
      R"("strike":22000.0,"option_type":"CE","net_qty":-75,"multiplier":1.0,"lot_size":75,)"
      R"("avg_price":120.5,"ltp":118.0,"iv":0.125,"greeks":{"iv":0.125,"delta":0.5,)"
      R"("gamma":null,"theta":null,"vega":12.0,"rho":3.5},"estimated":false,)"
      R"("model_underlying":22010.0},)"
      R"({"symbol":"NIFTY25MAR22000PE","exchange":"nse_fo","product":"NRML","expiry":"27MAR2025",)"
      R"("strike":22000.0,"option_type":"PE","net_qty":-75,"multiplier":1.0,"lot_size":75,)"
      R"("avg_price":120.5,"ltp":null,"iv":null,"greeks":null,"estimated":true,)"
      R"("model_underlying":null}],)"
      R"("greeks":null,"booked_pnl":250.0,"warnings":["Quotes are stale"]})");
}

}  // namespace
