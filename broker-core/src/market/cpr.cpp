#include "broker-core/src/market/cpr.h"

#include <algorithm>

namespace broker_core::market {

CprLevels cpr_levels(double h, double l, double c) {
  const double p = (c + (h + l)) / 3;
  const double b = (h + l) * 0.5;
  const double t = p + p - b;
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

}  // namespace broker_core::market
