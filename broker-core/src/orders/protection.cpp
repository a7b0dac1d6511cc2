#include "broker-core/src/orders/protection.h"

#include <cmath>
#include <limits>

namespace broker_core::orders {

namespace {

// Slack for a quotient that should be whole but lands beside it in binary floating point.
constexpr double kWholeSlack = 1e-9;
constexpr int kMaxTickDecimals = 9;

}  // namespace

double protected_limit_price(double raw, double tick, bool buy) {
  if (!std::isfinite(tick) || tick <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  int decimals = 0;
  double scale = 1.0;
  while (decimals < kMaxTickDecimals &&
         std::fabs(tick * scale - std::round(tick * scale)) > kWholeSlack * scale) {
    ++decimals;
    scale *= 10.0;
  }
  const double q = raw / tick;
  const double ticks = buy ? std::ceil(q - kWholeSlack) : std::floor(q + kWholeSlack);
  return std::round(ticks * tick * scale) / scale;
}

}  // namespace broker_core::orders
