/*
 * Computes pivot, support and resistance levels from one candle's high, low and close, then writes
 * them as a JSON object.
 */
#include "broker-core/src/market/cpr.h"

#include "foundation/src/json/json.h"

#include <algorithm>

namespace broker_core::market {

CprLevels cpr_levels(double h, double l, double c) {
  const double p = (c + (h + l)) / 3;
  // For high 110, low 100, close 108: p is 106, b is 105 and t is 107, giving r1 112 and s1 102.
  const double b = (h + l) * 0.5;
  const double t = p + p - b;
  // t mirrors b across p, so a close below the midpoint puts t under b; max and min keep tc on
  // top.
  return CprLevels{.pp = p,
                   .tc = std::max(b, t),
                   .bc = std::min(b, t),
                   .r1 = p * 2 - l,
                   .r2 = p + (h - l),
                   .r3 = (p - l) * 2 + h,
                   .s1 = p * 2 - h,
                   .s2 = p - (h - l),
                   .s3 = l - (h - p) * 2};
}

nlohmann::json cpr_levels_json(const CprLevels& l) {
  nlohmann::json out = nlohmann::json::object();
  out["pp"] = foundation::json::finite_or_null(l.pp);
  out["tc"] = foundation::json::finite_or_null(l.tc);
  out["bc"] = foundation::json::finite_or_null(l.bc);
  out["r1"] = foundation::json::finite_or_null(l.r1);
  out["r2"] = foundation::json::finite_or_null(l.r2);
  out["r3"] = foundation::json::finite_or_null(l.r3);
  out["s1"] = foundation::json::finite_or_null(l.s1);
  out["s2"] = foundation::json::finite_or_null(l.s2);
  out["s3"] = foundation::json::finite_or_null(l.s3);
  return out;
}

}  // namespace broker_core::market
