// The protected limit price: the band's edge rounded inward to the tick, a quotient that should
// be whole taken as whole, the product written with the tick's decimals.
#include "broker-core/src/orders/protection.h"

#include <gtest/gtest.h>

#include <cmath>

namespace broker_core::orders {
namespace {

TEST(ProtectedLimitPrice, RoundsInwardToTheTick) {
  struct Case {
    double raw;
    double tick;
    bool buy;
    double limit;
  };
  const Case cases[] = {
      // 2,041.02 ticks up to 2,042; 1,960.98 down to 1,960.
      {100.05 * (1.0 + 2.0 / 100.0), 0.05, true, 102.10},
      {100.05 * (1.0 - 2.0 / 100.0), 0.05, false, 98.00},
      // Exact multiples stay where they are.
      {100.0 * (1.0 + 2.0 / 100.0), 0.05, true, 102.0},
      {100.0 * (1.0 - 2.0 / 100.0), 0.05, false, 98.0},
      {1.1 * 11.0, 0.05, true, 12.1},
      {250.4, 1.0, false, 250.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protected_limit_price(c.raw, c.tick, c.buy), c.limit) << c.raw << " " << c.tick;
  }
  for (const double tick : {0.0, -0.05, std::nan(""), HUGE_VAL}) {
    EXPECT_TRUE(std::isnan(protected_limit_price(100.0, tick, true))) << tick;
  }
}

}  // namespace
}  // namespace broker_core::orders
