// broker_core::market cpr: the central pivot range of one daily candle.
//
// Thread safety: pure.
#pragma once

#include <nlohmann/json.hpp>

namespace broker_core::market {

// The nine CPR levels of one daily candle (high, low, close), in 64-bit arithmetic in the order
// the formulas are written.
struct CprLevels {
  double pp, tc, bc, r1, r2, r3, s1, s2, s3;
};
[[nodiscard]] CprLevels cpr_levels(double high, double low, double close);

// {"bc", "pp", "r1", "r2", "r3", "s1", "s2", "s3", "tc"}: each level a number, or null when it is
// not finite.
[[nodiscard]] nlohmann::json cpr_levels_json(const CprLevels& levels);

}  // namespace broker_core::market
