// Freeze-limit slicing: the limit taken down to whole lots, and a quantity cut into full slices
// with the remainder last.
#include "broker-core/src/orders/slicing.h"

#include <gtest/gtest.h>

#include <limits>

namespace broker_core::orders {
namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// The slice size is the largest whole number of lots within the limit: 1000 with lots of 75 holds
// 13, so 975. A limit under one lot gives no value rather than 0, as does a lot of zero or less.
TEST(FreezeSliceSize, TheLimitInWholeLotsOrNone) {
  struct Case {
    std::int64_t limit;
    std::int64_t lot;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {1000, 75, 975},         {1800, 75, 1800},        {75, 75, 75},
      {74, 75, std::nullopt},  {50, 75, std::nullopt},  {0, 75, std::nullopt},
      {-75, 75, std::nullopt}, {1000, 0, std::nullopt}, {1000, -1, std::nullopt},
      {kLargest, 1, kLargest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " / " + std::to_string(c.lot));
    EXPECT_EQ(freeze_slice_size(c.limit, c.lot), c.want);
  }
}

TEST(SliceQuantities, FullSlicesThenTheRemainder) {
  struct Case {
    std::int64_t quantity;
    std::int64_t size;
    std::vector<std::int64_t> want;
  };
  // 3600 in slices of 975 gives three full ones, 2925 in all, and then 675. An exact multiple ends
  // without a zero slice, and a quantity or size of zero or less gives an empty list.
  const std::vector<Case> cases = {
      {1800, 975, {975, 825}},
      {3600, 1800, {1800, 1800}},
      {3600, 975, {975, 975, 975, 675}},
      {75, 975, {75}},
      {975, 975, {975}},
      {0, 975, {}},
      {-75, 975, {}},
      {75, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.quantity) + " / " + std::to_string(c.size));
    EXPECT_EQ(slice_quantities(c.quantity, c.size), c.want);
    EXPECT_EQ(slice_count(c.quantity, c.size), static_cast<std::int64_t>(c.want.size()));
  }
}

TEST(SliceCount, CountsWithoutBuilding) {
  EXPECT_EQ(slice_count(1001 * 75, 75), 1001);
  // One short of 1001 full slices: 1000 full ones and a last slice of 74, which still counts as
  // one.
  EXPECT_EQ(slice_count(1001 * 75 - 1, 75), 1001);
  EXPECT_EQ(slice_count(kLargest, 1), kLargest);
  // Rounding up by adding size - 1 to the quantity first would overflow here.
  EXPECT_EQ(slice_count(kLargest, kLargest), 1);
}

}  // namespace
}  // namespace broker_core::orders
